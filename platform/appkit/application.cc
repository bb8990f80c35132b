/*
 * Keeps the activation policy on one function-local static application object; setting a policy
 * always succeeds and only stores it.
 */
#include "platform/appkit/application.h"

namespace pellora::platform::appkit {

NSApplication* NSApplication::sharedApplication() {
  static NSApplication application;
  return &application;
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
  policy_ = policy;
  return true;
}

NSApplicationActivationPolicy NSApplication::activationPolicy() const { return policy_; }

}  // namespace pellora::platform::appkit
