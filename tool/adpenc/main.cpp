// adpenc: converts a 16-bit PCM sound file into a 4-bit ADPCM coded sound file.
#include <cstdio>
#include <string>
#include <vector>

#include "adpenc/convert_job.h"
#include "common/platform.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = common::platform::arguments(argc, argv);
  argc = static_cast<int>(args.size());
  if (argc != 3 && argc != 4) {
    // Kept exactly as it stands, wrong extension and all: scripts match this text.
    const char* name = argc > 0 ? args[0].c_str() : "adpenc";
    std::printf("%s:adpcm converter for 8bit mono pcm\n", name);
    std::printf("\t%s <source file name> <tag name>\n", name);
    std::printf("\t output file name : <tag name>.snd\n");
    return -1;
  }
  // A file-size limit must show as a failed write, not kill us with half a file on disk.
  common::platform::keep_running_past_file_size_limit();
  return adpenc::convert_file(args[1].c_str(), args[2].c_str());
}
