// LibraryPin: keeps the library that holds the module's code loaded while other libraries hold
// objects whose code is in it.
//
// From the register step the broker library holds the Server, and from the connect step the
// engine library holds the event clients. Were the host to unload the module library before
// the terminate step, those objects would be left with their code unmapped. So the module takes
// one extra reference to its own library when it hands objects out, and lets it go at the
// terminate step only when nothing outside holds them any more; otherwise the library stays
// loaded until the process exits.
//
// Worker thread only (it lives in Module::InnerData). Never released from a destructor: that
// could drop the library's last reference while running inside it.
#pragma once

namespace kiv::dvcprx::tarv::maintenance {

class LibraryPin {
 public:
  LibraryPin() = default;
  ~LibraryPin() = default;  // a pin still held at destruction is kept to process exit
  LibraryPin(const LibraryPin&) = delete;
  LibraryPin& operator=(const LibraryPin&) = delete;

  // The broker now holds the Server / the engine now holds the event clients.
  void brokerHolds();
  void engineHolds();
  // The engine session was closed: the engine holds no event client any more.
  void engineReleased();

  // At the terminate step: lets the library go unless the engine still holds event clients or
  // `serverHeldOutside` (a component still holds the Server, or a subscription is queued).
  void releaseUnlessHeld(bool serverHeldOutside);

  bool isHeld() const { return handle_ != nullptr; }

 private:
  void acquire();

  void* handle_ = nullptr;
  bool engineHolds_ = false;
};

}  // namespace kiv::dvcprx::tarv::maintenance
