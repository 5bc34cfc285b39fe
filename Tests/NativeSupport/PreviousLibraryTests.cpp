#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "NativeSupport.h"

namespace {

TEST(PreviousLibraryClient, RefusesAConnectionStringTheDriverCannotRead) {
  char* error = nullptr;
  EXPECT_EQ(vb_mongo_open("not a uri", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "Invalid MongoDB connection settings.");
  vb_free(error);
  EXPECT_EQ(vb_mongo_open("not a uri", nullptr), nullptr);
}

TEST(PreviousLibraryClient, NeverEchoesCredentialsOfARefusedAddress) {
  char* error = nullptr;
  EXPECT_EQ(vb_mongo_open("mongodb://user:secret@localhost:notaport", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error).find("secret"), std::string::npos);
  vb_free(error);
}

TEST(PreviousLibraryClient, RefusesCommandTextThatIsNotJson) {
  // Creating a client connects to nothing; the command is refused before it is sent.
  void* client = vb_mongo_open("mongodb://127.0.0.1:9", nullptr);
  ASSERT_NE(client, nullptr);
  char* error = nullptr;
  EXPECT_EQ(vb_mongo_command(client, "vellumbright_desktop", "{bad", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "Invalid database command.");
  vb_free(error);
  EXPECT_EQ(vb_mongo_command(client, "vellumbright_desktop", "{bad", nullptr), nullptr);
  vb_mongo_close(client);
}

TEST(PreviousLibraryClient, ClosingAndFreeingNothingDoNothing) {
  // In a child process of its own, so a crash is this test's failure, not the end of the suite.
  EXPECT_EXIT(
      {
        vb_mongo_close(nullptr);
        vb_free(nullptr);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
