/*
 * Returns the ADP_VERSION_STRING this source was compiled with, whatever the caller's was.
 */
#include <adp/version.h>

namespace adp {

const char* version() noexcept {
  return ADP_VERSION_STRING;
}

}  // namespace adp
