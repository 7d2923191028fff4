// adpenc: converts a 16-bit PCM sound file into a 4-bit ADPCM coded sound file.
#include <csignal>
#include <cstdio>

#include "adpenc/convert_job.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    // Kept exactly as it stands, wrong extension and all: scripts match this text.
    const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "adpenc";
    std::printf("%s:adpcm converter for 8bit mono pcm\n", name);
    std::printf("\t%s <source file name> <tag name>\n", name);
    std::printf("\t output file name : <tag name>.snd\n");
    return -1;
  }
  // A file-size limit must show as a failed write, not kill us with half a file on disk.
  std::signal(SIGXFSZ, SIG_IGN);
  return adpenc::convert_file(argv[1], argv[2]);
}
