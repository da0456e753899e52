#include "gateway/request.h"

#include <gtest/gtest.h>

#include "gateway/gateway.h"

namespace vorn::gateway {
namespace {

TEST(ErrorBody, IsCompactJSONWithTheRequestIdWhenThereIsAState) {
  reqState st;
  st.requestID = "01HZX3";
  EXPECT_EQ(errorBody(&st, "server busy"), "{\"error\":\"server busy\",\"request_id\":\"01HZX3\"}\n");
  EXPECT_EQ(errorBody(nullptr, "not found"), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(errorBody(nullptr, "a \"q\" \\ \n"), "{\"error\":\"a \\\"q\\\" \\\\ \\n\"}\n");
}

TEST(AllowedMethod, IsExactAndCaseSensitive) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) EXPECT_TRUE(allowedMethod(m)) << m;
  for (const char* m : {"get", "TRACE", "CONNECT", "PROPFIND", ""}) EXPECT_FALSE(allowedMethod(m)) << m;
}

}  // namespace
}  // namespace vorn::gateway
