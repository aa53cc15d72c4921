#pragma once
// libraw's own messages ("Unexpected end of file", "data corrupted at ..."), routed into the log
// of the work that causes them instead of stderr:
//
//   RawLogSink sink([&](const std::string& line) { log("libraw: " + line); });
//   ScopedRawLogSink routed(&sink);
//   ... CoreImagePipeline::loadImage of a camera RAW on this thread ...
//
// Messages on a thread without a sink are dropped. Nothing is printed.
#include "platform/LibraryLog.h"

namespace lw {

struct RawLibrary;
using RawLogSink = LibraryLogSink;
using ScopedRawLogSink = ScopedLibraryLogSink<RawLibrary>;

}  // namespace lw
