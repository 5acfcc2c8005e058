/*
 * Feeds isValidRepoId one list it must accept and one it must refuse; the refused ids cover a
 * missing part, extra path segments, leading dots or dashes, whitespace and backslashes.
 */
#include <gtest/gtest.h>

#include "TessarCore/RepoId.h"

TEST(RepoId, OnlyPlainOwnerSlashName) {
    for (const char* good : {"tessarinc/narvox-coreml", "openai/whisper-large-v3", "a/b", "A1/b_2.c"}) {
        EXPECT_TRUE(tessar::isValidRepoId(good)) << good;
    }
    for (const char* bad :
         {"", "name", "/name", "owner/", "owner/name/extra", "../name", "owner/..", "owner/.hidden",
          "owner/na me", "owner\\name", "owner/name?x=1", "-owner/name", "owner/name\n"}) {
        EXPECT_FALSE(tessar::isValidRepoId(bad)) << bad;
    }
}
