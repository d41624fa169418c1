#include "vexo/zop/render.hpp"
