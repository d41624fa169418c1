#include "package_center/publication/enrollment.hpp"

#include "package_center/publication/remote.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::desktop::package_center::publication::enrollment {

std::string identity(std::string_view origin, std::string_view request_digest) {
  std::string framed(kIdentityDomain);
  framed.push_back('\0');
  framed.append(remote::origin_without_slash(origin));
  framed.push_back('\0');
  framed.append(request_digest);
  return sha256_hex(std::string_view(framed));
}

}  // namespace vexo::desktop::package_center::publication::enrollment
