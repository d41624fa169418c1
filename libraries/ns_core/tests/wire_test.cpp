#include "vexo/ns_core/wire.hpp"

#include <gtest/gtest.h>

namespace vexo::ns {
namespace {

constexpr std::string_view kSignature = R"("signature":{"keyId":"k","alg":"a","value":"v"})";

std::string with_signature(std::string_view members) {
  std::string out = "{";
  out += members;
  if (!members.empty()) out += ",";
  return out + std::string(kSignature) + "}";
}

std::string signing_bytes_of(std::string_view document) {
  auto descriptor = read_descriptor(document);
  EXPECT_TRUE(descriptor) << document << ": " << descriptor.error().text();
  if (!descriptor) return {};
  return *descriptor->signing_bytes();
}

TEST(DescriptorSigningBytes, MinimalDescriptorRendersEveryMember) {
  EXPECT_EQ(signing_bytes_of(with_signature(R"("protocol":"p","nsId":"n")")),
            R"({"claim":null,"displayName":null,"endpoints":{},"nsId":"n","protocol":"p",)"
            R"("protocolVersions":[],"services":{},"signingKeys":[]})");
}

TEST(DescriptorSigningBytes, PresentationDoesNotChangeThem) {
  const std::string reference = signing_bytes_of(with_signature(R"("protocol":"p","nsId":"n")"));
  const std::string variants[] = {
      std::string("{") + std::string(kSignature) + R"(,"nsId":"n","protocol":"p"})",
      " {\n \"protocol\" : \"p\",\t\"nsId\":\"n\", " + std::string(kSignature) + "}\n",
      with_signature(R"("protocol":"p","nsId":"n","unknown":{"deep":[1,2,{"x":null}]})"),
      with_signature(R"("protocol":"p","nsId":"n","displayName":null,"claim":null)"),
  };
  for (const auto& variant : variants) EXPECT_EQ(signing_bytes_of(variant), reference) << variant;
}

TEST(DescriptorSigningBytes, NestedMembersSortedAndNullsWritten) {
  auto bytes = signing_bytes_of(with_signature(
      R"("protocol":"p","nsId":"n","protocolVersions":[1,4294967295],)"
      R"("signingKeys":[{"publicKey":"P","keyId":"k1","alg":"ed25519","extra":1}],)"
      R"("endpoints":{"b":"2","a":"1","b":"3"},"claim":{},)"
      R"("services":{"z":{"signature":true,"b":[1.5,1e2,-3],"a":"\u0001/\u007f\"\\é"},"a":null})"));
  EXPECT_EQ(bytes,
            R"({"claim":{"approval":null,"mode":null},"displayName":null,)"
            R"("endpoints":{"a":"1","b":"3"},"nsId":"n","protocol":"p",)"
            R"("protocolVersions":[1,4294967295],)"
            R"("services":{"a":null,"z":{"a":"\u0001/)"
            "\x7f"
            R"(\"\\é","b":[1.5,100.0,-3],"signature":true}},)"
            R"("signingKeys":[{"alg":"ed25519","keyId":"k1","publicKey":"P","status":null}]})");
}

TEST(DescriptorReading, Failures) {
  const std::pair<std::string, std::string_view> cases[] = {
      {with_signature(R"("protocol":"p","nsId":"n","nsId":"m")"), "duplicate field `nsId`"},
      {R"({"protocol":"p","nsId":"n"})", "missing field `signature`"},
      {with_signature(R"("protocol":"p","nsId":"n","protocolVersions":[-1])"), "invalid value"},
      {with_signature(R"("protocol":"p","nsId":"n","protocolVersions":[1.5])"), "invalid type"},
      {with_signature(R"("protocol":"p","nsId":"n","protocolVersions":[4294967296])"),
       "invalid value"},
      {with_signature(R"("protocol":"p","nsId":"n","signingKeys":null)"), "invalid type"},
      {with_signature(R"("protocol":5,"nsId":"n")"), "invalid type"},
      {with_signature(R"("protocol":"p","nsId":"n")") + "x", "trailing characters"},
      {with_signature(R"("protocol":"p","nsId":"n","services":{"a":)" + std::string(126, '[') +
                      std::string(126, ']') + "}"),
       "recursion limit exceeded"},
  };
  for (const auto& [document, message] : cases) {
    auto descriptor = read_descriptor(document);
    ASSERT_FALSE(descriptor) << document;
    EXPECT_NE(descriptor.error().message.find(message), std::string::npos)
        << document << ": " << descriptor.error().text();
  }
}

TEST(DescriptorReading, NestingUpToTheLimitReads) {
  // The descriptor, "services" and 125 arrays make 127 open values.
  auto deep = read_descriptor(with_signature(R"("protocol":"p","nsId":"n","services":{"a":)" +
                                             std::string(125, '[') + std::string(125, ']') + "}"));
  EXPECT_TRUE(deep) << deep.error().text();
}

TEST(DescriptorReading, DefaultsAndForms) {
  auto descriptor = read_descriptor(with_signature(R"("protocol":"p","nsId":"n")") + "\n");
  ASSERT_TRUE(descriptor);
  EXPECT_TRUE(descriptor->signing_keys.empty());
  EXPECT_FALSE(descriptor->claim);

  auto positional = read_descriptor(R"(["p",[1],"n",null,[],{},{},null,["k","a","v"]])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->protocol_versions, std::vector<std::uint32_t>{1});
  EXPECT_EQ(positional->signature.value, "v");
}

TEST(SignatureEntryWriter, DeclaredOrderAndListMember) {
  SignatureEntry entry{"k", "a", "v"};
  EXPECT_EQ(json::to_compact(entry), R"({"keyId":"k","alg":"a","value":"v"})");
  std::string out = R"({"fact":"x")";
  append_signatures_member(out, "signatures", {entry, entry});
  EXPECT_EQ(out, R"({"fact":"x","signatures":[{"keyId":"k","alg":"a","value":"v"},)"
                 R"({"keyId":"k","alg":"a","value":"v"}])");
  std::string empty = "{";
  append_signatures_member(empty, "signatures", {});
  EXPECT_EQ(empty, R"({"signatures":[])");
  auto read = json::read_document<std::vector<SignatureEntry>>(
      R"([{"value":"v","extra":[1],"alg":"a","keyId":"k"}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(0), entry);
}

}  // namespace
}  // namespace vexo::ns
