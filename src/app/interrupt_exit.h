#pragma once
// What Ctrl+C does when no front end catches it: the tools' process groups are ended
// first, then the program dies by the signal's default action, so its exit status
// still tells that Ctrl+C ended it.
namespace tavo {

// Installs the handler for SIGINT; front ends that catch Ctrl+C themselves put it
// back when they are done.
void install_interrupt_exit();

}  // namespace tavo
