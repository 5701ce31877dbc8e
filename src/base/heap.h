// How the program's heap hands memory back to the system.
//
// Thread safety: call KeepFreedMemory once, early in main, before other
// threads start.
#pragma once

namespace base {

// Keeps blocks the program frees for its next allocations instead of handing
// them back to the system at once: blocks of up to 4 MiB come from the heap,
// and the heap keeps up to 16 MiB free before it shrinks. The tracker makes
// and frees the same few hundred kilobytes (the view state, its copies and
// its text) several times a second; handing them back and faulting them in
// again costs more than the copying itself, on a virtual machine many times
// more. Larger blocks (a 16 MiB answer body) still go back when freed.
void KeepFreedMemory();

}  // namespace base
