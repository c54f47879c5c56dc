// keepLibraryLoaded: keeps the library that holds the module's code loaded for the rest of the
// process once the module has handed out objects whose code is in it.
//
// From the register step the broker library holds the Server, and every component that asked
// the broker for it may keep a strong or a weak reference; from the connect step the engine
// library holds the event clients. Their code, and the code of their shared-ownership control
// blocks (made in one allocation with the object), is in this library. Counting who still
// holds what cannot be done exactly (a shared reference tells nobody its weak count), so the
// module does not count: once it hands something out, the library can no longer be unloaded.
// A host's later unload then leaves it mapped, with the module instance alive, until the
// process exits. A library that handed nothing out (no step, or init alone) still unloads.
//
// The mark is kept by the system's loader, for the whole process: there is no state here, and
// a second call finds the library marked already and changes nothing.
#pragma once

namespace kiv::dvcprx::tarv::maintenance {

// Marks the library that contains this function as never to be unloaded. Cheap to repeat;
// any thread, but not while the same library is being unloaded (it waits for the system's
// loader, which an unload holds).
void keepLibraryLoaded();

}  // namespace kiv::dvcprx::tarv::maintenance
