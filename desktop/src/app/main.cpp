/*
 * Hands the command line to run and returns its result.
 */
#include "app/desktop_process.hpp"

int main(int argc, char** argv) {
  return vexo::desktop::run(argc, argv);
}
