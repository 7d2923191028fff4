/*
 * Hands callers the version compiled into the library, as text or number.
 */
#include <adp/version.h>

#include <string_view>

#define ADP_TEXT(x) #x
// Expands x before ADP_TEXT quotes it; using # directly would quote the macro's name.
#define ADP_TEXT_OF(x) ADP_TEXT(x)
// The ABI's namespace goes with the major version.
static_assert(std::string_view(ADP_TEXT_OF(ADP_ABI_NAMESPACE)) ==
              std::string_view("v" ADP_TEXT_OF(ADP_VERSION_MAJOR)));

ADP_BEGIN_NAMESPACE

const char* version() noexcept {
  return ADP_VERSION_STRING;
}

unsigned version_number() noexcept {
  return ADP_VERSION_NUMBER;
}

ADP_END_NAMESPACE
