// How the process's heap is shared among its threads.
//
// The C library gives each thread that allocates while another holds the
// heap an arena of its own, and memory freed into one arena is never handed
// to another. velmora-transfer frees a large drop's file list on its batch
// thread while its state writer's thread builds the state file's text: with
// an arena each, the list's memory stays mapped beside the text, and a drop
// of 100,000 files holds both at their peak. Its threads mostly wait on the
// disk, so one arena costs it nothing measurable.
#pragma once

namespace velmora::platform {

// Every thread allocates from the one heap from now on. Call it first in
// main, before any thread starts.
void UseOneHeapForAllThreads();

}  // namespace velmora::platform
