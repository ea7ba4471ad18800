// The request bytes that servers rely on: which fields reach the wire and how.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pb.h"
#include "protocol/client_view.h"

namespace vornix_protocol {
namespace {

// Upper-case pairs with single spaces, the same layout as the expected strings below.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a signed char of 0x80 or more would shift to a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string wire(const google::protobuf::MessageLite& m) { return hex(m.SerializeAsString()); }

// Each key byte is the field number times 8 plus the wire type: 0A is field 1 with a length, 10 is
// field 2 as a varint, 1A is field 3 with a length.
TEST(Messages, TransactRequestWithEmptyFormsSendsFieldsOneToThreeOnly) {
  pb::TransactRequest request;
  request.set_database("db");
  request.set_protocol_revision(pb::kProtocolRevision);
  // The explicit length keeps the zero byte, which would otherwise end the C string after A1.
  request.set_forms(std::string("\xA1\x00", 2));  // the empty vector
  EXPECT_EQ(wire(request), "0A 02 64 62 10 03 1A 02 A1 00");
}

TEST(Messages, TransactRequestAtBasisIsSentWhenSetEvenAtZero) {
  // This library never sets it; the field keeps explicit presence for servers that do.
  pb::TransactRequest request;
  // Without explicit presence a zero would be dropped, and a server could not tell basis 0 from no
  // basis.
  request.set_at_basis_t(0);
  EXPECT_EQ(wire(request), "20 00");
}

TEST(Messages, SyncRequestCarriesOnlyTheDatabase) {
  pb::SyncRequest request;
  request.set_database("db");
  EXPECT_EQ(wire(request), "0A 02 64 62");
}

TEST(Messages, SubscribeRequestFieldsAndDefaults) {
  pb::SubscribeRequest request;
  request.set_database("db");
  request.set_protocol_revision(pb::kProtocolRevision);
  EXPECT_EQ(wire(request), "0A 02 64 62 10 03");
  // 300 is 44 + 2 * 128, hence AC 02; before this call the field adds no bytes at all.
  request.set_resume_basis_t(300);
  EXPECT_EQ(wire(request), "0A 02 64 62 10 03 18 AC 02");
}

// Each view other than the current one sets its own field, so as-of 0 still sends 10 00 and stays
// distinct from the current view. The instant -1 takes ten bytes because it is a plain varint, not
// zigzag.
TEST(Messages, ViewSpecOfEachView) {
  struct Case {
    ClientView view;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {ViewCurrent{}, "0A 01 64"},
      {ViewAsOf{0}, "0A 01 64 10 00"},
      {ViewAsOf{5}, "0A 01 64 10 05"},
      {ViewSince{0}, "0A 01 64 18 00"},
      {ViewHistory{}, "0A 01 64 20 01"},
      {ViewAsOfInstant{-1}, "0A 01 64 28 FF FF FF FF FF FF FF FF FF 01"},
      {ViewSinceInstant{0}, "0A 01 64 30 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire(view_message("d", c.view)), c.bytes) << "view index " << c.view.index();
  }
}

TEST(Messages, QueryRequestWithOneViewAndNoFuel) {
  pb::QueryRequest request;
  *request.add_view_specs() = view_message("d", ViewCurrent{});
  request.set_query(std::string("\xA1\x00", 2));
  request.set_args(std::string("\xA1\x00", 2));
  // Fuel has no explicit presence: setting it to 0 leaves no bytes, the same as not setting it.
  request.set_fuel(0);
  EXPECT_EQ(wire(request), "0A 03 0A 01 64 12 02 A1 00 1A 02 A1 00");
}

TEST(Messages, DatomsRequestFields) {
  pb::DatomsRequest request;
  *request.mutable_view_spec() = view_message("d", ViewHistory{});
  request.set_index("eavt");
  request.set_components(std::string("\xA1\x00", 2));
  request.set_limit(10);
  EXPECT_EQ(wire(request), "0A 05 0A 01 64 20 01 12 04 65 61 76 74 1A 02 A1 00 20 0A");
}

// An item with no member is not a parse error, so a reader has to handle ITEM_NOT_SET. The bytes
// 78 01 are field 15 as a varint.
TEST(Messages, SubscribeItemWithoutMemberDecodesEmpty) {
  pb::SubscribeItem item;
  ASSERT_TRUE(item.ParseFromString(std::string()));
  EXPECT_EQ(item.item_case(), pb::SubscribeItem::ITEM_NOT_SET);
  // Unknown fields are skipped.
  ASSERT_TRUE(item.ParseFromString(std::string("\x78\x01", 2)));
  EXPECT_EQ(item.item_case(), pb::SubscribeItem::ITEM_NOT_SET);
}

// gRPC builds request paths from these names, so renaming the package or a service would break
// calls to existing servers.
TEST(Messages, ServicePaths) {
  EXPECT_STREQ(pb::Transactor::service_full_name(), "vornix.v1.Transactor");
  EXPECT_STREQ(pb::PeerServer::service_full_name(), "vornix.v1.PeerServer");
  EXPECT_STREQ(pb::Catalog::service_full_name(), "vornix.v1.Catalog");
}

}  // namespace
}  // namespace vornix_protocol
