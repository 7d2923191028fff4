// What the shared coder libraries export: everything else in them is hidden.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ADP_API __attribute__((visibility("default")))
#else
#define ADP_API
#endif
