// What the shared coder libraries export: everything else in them is hidden.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ADP_API __attribute__((visibility("default")))
#else
#define ADP_API
#endif

// The ABI's version: every name of the library lives in an inline namespace named after the
// major version (adp::encode is adp::v3::encode), so that a program built against a release
// of another major version fails to link rather than misbehaves.
#define ADP_ABI_NAMESPACE v3
#define ADP_BEGIN_NAMESPACE \
  namespace adp {           \
  inline namespace ADP_ABI_NAMESPACE {
#define ADP_END_NAMESPACE \
  }                       \
  }
