#pragma once
// Whether a std::bad_alloc thrown here would reach a handler: the calling
// thread's frames are walked as the unwinder's search would walk them, and
// a frame that would end the process instead (a noexcept function, a
// destructor, a frame with no unwind information) ends the walk with false.
// A handler of std::bad_alloc, a base of it, or everything ends it with true.
// Costs a walk of the stack: for the rare allocation past an account's limit.

namespace telvoro {

// Not noexcept, and so is every frame of ours between it and the throw: such
// a frame would end the walk itself.
[[nodiscard]] bool bad_alloc_would_be_caught();

}  // namespace telvoro
