/*
 * Checks that sharedApplication returns the same object on every call, that its policy starts as
 * Regular, and that a policy set through one pointer reads back through a fresh lookup.
 */
#include "platform/appkit/application.h"

#include <gtest/gtest.h>

namespace pellora::platform::appkit {
namespace {

TEST(NSApplication, OneSharedObjectKeepsThePolicySet) {
  NSApplication* app = NSApplication::sharedApplication();
  ASSERT_EQ(app, NSApplication::sharedApplication());
  EXPECT_EQ(app->activationPolicy(), NSApplicationActivationPolicyRegular);
  EXPECT_TRUE(app->setActivationPolicy(NSApplicationActivationPolicyProhibited));
  EXPECT_EQ(NSApplication::sharedApplication()->activationPolicy(), NSApplicationActivationPolicyProhibited);
}

}  // namespace
}  // namespace pellora::platform::appkit
