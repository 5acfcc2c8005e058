/*
 * Checks that freshly made UUIDs are version 4, differ from one another and survive the trip
 * through text, and that malformed text is refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Foundation/UUID.h"

using platform::UUID;

TEST(UUID, RandomVersionFourAndStringRoundTrip) {
    std::set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        UUID id;
        const std::string text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the version digit; index 19 carries the variant, whose leading bits 10 allow
        // only 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        EXPECT_EQ(UUID::fromString(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    auto lower = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
                            "e621e1f8-c36c-495a-93fc_0c247a3e6e5f"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
}
