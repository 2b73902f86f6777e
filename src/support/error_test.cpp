/*
 * Builds errors with New, Wrap, WithCause and FromDetail, then reads them back through Text,
 * Cause, Is and As to pin down how a chain of causes behaves.
 */
#include "support/error.h"

#include <gtest/gtest.h>

namespace yorv {
namespace {

struct Coded : Error::Detail {
  int code = 0;
};

TEST(Error, NoneIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Cause());
}

TEST(Error, WrapJoinsTextsAndKeepsCause) {
  Error root = Error::New("host is missing");
  Error wrapped = Error::Wrap("api_url is invalid", root);
  Error outer = Error::Wrap("load", wrapped);
  EXPECT_EQ(outer.Text(), "load: api_url is invalid: host is missing");
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(wrapped));
  // Cause steps back one layer: it yields "api_url is invalid: host is missing", not the root's
  // text.
  EXPECT_EQ(outer.Cause().Text(), wrapped.Text());
}

TEST(Error, IsTestsIdentityNotText) {
  static const Error kEmpty = Error::New("file is empty");
  Error same_text = Error::New("file is empty");
  EXPECT_FALSE(same_text.Is(kEmpty));
  EXPECT_TRUE(kEmpty.Is(kEmpty));
  EXPECT_TRUE(Error::Wrap("x", kEmpty).Is(kEmpty));
  EXPECT_TRUE(Error::WithCause("own text", kEmpty).Is(kEmpty));
}

TEST(Error, AsFindsTypedDetailThroughWrapping) {
  auto d = std::make_shared<Coded>();
  d->text = "coded";
  d->code = 42;
  Error wrapped = Error::Wrap("ctx", Error::FromDetail(d));
  // A fatal check, since the next line dereferences the pointer.
  ASSERT_NE(wrapped.As<Coded>(), nullptr);
  EXPECT_EQ(wrapped.As<Coded>()->code, 42);
  // A plain error has no Coded anywhere in its chain, so the lookup gives null.
  EXPECT_EQ(Error::New("plain").As<Coded>(), nullptr);
}

}  // namespace
}  // namespace yorv
