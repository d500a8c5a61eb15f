// zelkor_thread_submits for the scripted ring library: linked into a program whose ring library
// says whether its calls submit, left out of one whose library cannot say.
#include "scripted_ring.h"
#include "zelkor/zelkor.h"

extern "C" int zelkor_thread_submits(void) { return ScriptedThreadSubmits() ? 1 : 0; }
