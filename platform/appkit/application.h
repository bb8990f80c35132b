// The application object's activation policy, which decides whether a program shows in the Dock and can
// become the active application. Linux has no Dock: the policy is only remembered, so that a program
// sets it the same way on both systems.
#pragma once

namespace pellora::platform::appkit {

enum NSApplicationActivationPolicy : long {
  NSApplicationActivationPolicyRegular = 0,
  // Never in the Dock, never the active application.
  NSApplicationActivationPolicyProhibited = 2,
};

class NSApplication {
 public:
  // The process's one application object.
  static NSApplication* sharedApplication();

  // Returns whether the policy was taken; every policy is.
  bool setActivationPolicy(NSApplicationActivationPolicy policy);
  NSApplicationActivationPolicy activationPolicy() const;

 private:
  NSApplication() = default;
  NSApplicationActivationPolicy policy_ = NSApplicationActivationPolicyRegular;
};

}  // namespace pellora::platform::appkit
