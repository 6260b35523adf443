#include "protocol/command.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vlm::protocol {
namespace {

// Stands in for a live session: a command only ever holds a weak reference, so what matters is
// the control block's lifetime, not a Session object behind it.
std::shared_ptr<network::Session> FakeSession(const std::shared_ptr<int>& owner) {
  return std::shared_ptr<network::Session>(owner, nullptr);
}

bool SameOwner(const std::weak_ptr<network::Session>& a, const std::weak_ptr<network::Session>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

TEST(Command, BuiltWithoutSessionHasNone) {
  const Command command(12, std::string("\0\x01", 2));
  EXPECT_EQ(command.header(), 12);
  EXPECT_EQ(command.body(), std::string("\0\x01", 2));
  EXPECT_TRUE(command.session().expired());
}

TEST(Command, BuiltWithSessionHoldsItWeakly) {
  auto owner = std::make_shared<int>(0);
  const auto session = FakeSession(owner);
  const Command command(20, "{}", session);
  EXPECT_FALSE(command.session().expired());
  EXPECT_TRUE(SameOwner(command.session(), session));
  EXPECT_EQ(owner.use_count(), 2);  // owner + session; the command adds no strong reference
}

TEST(Command, CopyOfCommandWhoseSessionClosedReportsItExpired) {
  auto owner = std::make_shared<int>(0);
  auto session = FakeSession(owner);
  const Command original(7, "state", session);
  const Command copy = original;
  Command assigned(1, "");
  assigned = original;
  EXPECT_TRUE(SameOwner(copy.session(), original.session()));
  EXPECT_TRUE(SameOwner(assigned.session(), original.session()));

  session.reset();
  owner.reset();
  EXPECT_TRUE(original.session().expired());
  EXPECT_TRUE(copy.session().expired());
  EXPECT_TRUE(assigned.session().expired());
  EXPECT_EQ(copy.session().lock(), nullptr);
  EXPECT_EQ(copy.header(), 7);
  EXPECT_EQ(copy.body(), "state");
}

TEST(Command, NullSessionIsAnEmptyReference) {
  const Command command(1, "", nullptr);
  EXPECT_TRUE(command.session().expired());
}

}  // namespace
}  // namespace vlm::protocol
