/* The game: the table of its coded sounds, from the header its build generated. */
#include <stdio.h>

#include "sounds.h"

int main(void) {
  const struct adp_sound *s;
  for (s = adp_sounds; s->name; ++s) {
    printf("%s %s %lu %lu\n", s->name, s->file, s->coded_bytes, s->samples);
  }
  return s - adp_sounds == ADP_SOUND_COUNT ? 0 : 1;
}
