// The shaped search: SearchStream's implementation where SearchOptions::shape is not kNone.
// Private to encoder/search*.cpp.
#pragma once

#include <adp/search.h>

#include <memory>

#include "search_stream.h"

namespace adp::search_detail {

// Throws std::invalid_argument for an exact search or a stream of one state.
std::unique_ptr<SearchStream::Impl> make_shaped_stream(const SearchOptions& options,
                                                       SearchStream::Put searched,
                                                       SearchStream::Put greedy, StreamPlan plan);

}  // namespace adp::search_detail
