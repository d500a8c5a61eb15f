/*
 * Reads the ring's fdinfo text line by line; if the file cannot be opened there are no lines, and
 * both counters keep -1.
 */
#include "ring_fdinfo.h"

#include <fstream>
#include <string>

SqCounters ReadSqCounters(int ringFd) {
  SqCounters counters;
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(ringFd));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SqHead:", 0) == 0) {
      // The label is seven characters long, and stol skips the white space after it.
      counters.head = std::stol(line.substr(7));
    } else if (line.rfind("SqTail:", 0) == 0) {
      counters.tail = std::stol(line.substr(7));
    }
  }
  return counters;
}
