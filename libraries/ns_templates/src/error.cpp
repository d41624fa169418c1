/*
 * Turns a template error into message text: a fixed phrase chosen by its kind, followed by the
 * detail that the error carries.
 */
#include "vexo/ns_templates/error.hpp"

namespace vexo::ns_templates {

std::string_view TemplateError::prefix(Kind kind) {
  switch (kind) {
    case Kind::InvalidData:
      return "invalid template data: ";
    case Kind::PolicyBlocked:
      return "template blocked by NS policy: ";
    case Kind::NotFound:
      return "template not found: ";
    case Kind::VerificationFailed:
      return "template fact verification failed: ";
    case Kind::Io:
      return "template I/O failed: ";
    case Kind::Encoding:
      return "template encoding failed: ";
  }
  // Reached only by a kind with no case above; its message is then the detail alone.
  return "";
}

std::string TemplateError::text() const {
  return std::string(prefix(kind_)) + detail_;
}

}  // namespace vexo::ns_templates
