#include "binding/errors.h"

namespace norb {

namespace {

// Appends `templ` to `out` up to its next "%s", returns the rest of the
// template (after the "%s"), or null when there was none.
const char* copy_up_to_conversion(std::string& out, const char* templ) {
  const char* at = std::strstr(templ, "%s");
  if (at == nullptr) {
    out += templ;
    return nullptr;
  }
  out.append(templ, at - templ);
  return at + 2;
}

}  // namespace

std::string format_message(const char* templ, const char* detail) {
  std::string out;
  const char* rest = copy_up_to_conversion(out, templ);
  if (rest != nullptr) {
    out += detail ? detail : "";
    out += rest;
  }
  return out;
}

std::string format_message(const char* templ, const char* name, const char* detail) {
  std::string out;
  const char* rest = copy_up_to_conversion(out, templ);
  if (rest == nullptr) return out;
  out += name ? name : "";
  rest = copy_up_to_conversion(out, rest);
  if (rest == nullptr) return out;
  out += detail ? detail : "";
  out += rest;
  return out;
}

SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

}  // namespace norb
