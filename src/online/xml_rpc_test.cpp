/*
 * Tests the XML-RPC layer in both directions. Encoded calls are searched for the expected
 * fragments, decoded answers are compared by value, and a table of bad inputs must fail with
 * kErrorRpcCall. Answer supplies a valid envelope around one value, so that a case varies only the
 * part it is about.
 */
#include "online/xml_rpc.h"

#include <gtest/gtest.h>

#include <functional>

namespace XmlRpc {
namespace {

std::string Answer(const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<methodResponse><params><param>" + value + "</param></params></methodResponse>";
}

TEST(XmlRpcTest, CallCarriesTypedParameters) {
  const std::string document = EncodeMethodCall(
      {"M",
       {Value::String("a <b> & c"), Value::Int(-7), Value::Base64Text("QUJD"), Value::Base64Bytes({0, 1, 2, 255})}});
  EXPECT_NE(document.find("<methodName>M</methodName>"), std::string::npos) << document;
  // Only "<" and "&" are expected as entities; XML allows a bare ">" in text.
  EXPECT_NE(document.find("<string>a &lt;b> &amp; c</string>"), std::string::npos) << document;
  EXPECT_NE(document.find("<int>-7</int>"), std::string::npos) << document;
  EXPECT_NE(document.find("<base64>QUJD</base64>"), std::string::npos) << document;
  // The bytes 0, 1, 2 become AAEC, and the single byte 255 left over becomes /w with two padding
  // signs.
  EXPECT_NE(document.find("<base64>AAEC/w==</base64>"), std::string::npos) << document;
}

TEST(XmlRpcTest, ResponseValuesOfEachType) {
  EXPECT_EQ(DecodeMethodResponse(Answer("<value><string>x:1</string></value>")).value.AsString(), "x:1");
  EXPECT_EQ(DecodeMethodResponse(Answer("<value>untyped</value>")).value.AsString(), "untyped");
  EXPECT_EQ(DecodeMethodResponse(Answer("<value><i4>42</i4></value>")).value.AsInt(), 42);
  EXPECT_EQ(DecodeMethodResponse(Answer("<value><int>-3</int></value>")).value.AsInt(), -3);
  // The line break inside the text shows that white space between Base64 characters must not
  // disturb decoding.
  EXPECT_EQ(DecodeMethodResponse(Answer("<value><base64>AAEC\n/w==</base64></value>")).value.AsBase64Bytes(),
            (std::vector<std::uint8_t>{0, 1, 2, 255}));
  // This document has no XML declaration, so the case also shows that an answer may come without
  // one.
  MethodResponse fault = DecodeMethodResponse(
      "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>80</int></value></member>"
      "<member><name>faultString</name><value><string>no</string></value></member></struct></value></fault>"
      "</methodResponse>");
  EXPECT_TRUE(fault.fault);
  EXPECT_EQ(fault.value.Member("faultCode").AsInt(), 80);
  EXPECT_EQ(fault.value.Member("faultString").AsString(), "no");
}

TEST(XmlRpcTest, WrongTypesAndMalformedDocumentsFailWithTheCallError) {
  // The lambdas below hold this value by reference, so it must live until the loop has run them.
  MethodResponse number = DecodeMethodResponse(Answer("<value><int>1</int></value>"));
  // The "!!" case passes decoding and fails only in AsBase64Bytes, because Base64 text is not
  // checked earlier. 99999999999 is well formed but above the 32-bit maximum of 2147483647, and
  // the last document is valid but longer than its limit of 20 bytes.
  const std::vector<std::function<void()>> failures = {
      [&] { number.value.AsString(); },
      [&] { number.value.AsBase64Bytes(); },
      [&] { number.value.Member("faultCode"); },
      [] { DecodeMethodResponse(Answer("<value><base64>!!</base64></value>")).value.AsBase64Bytes(); },
      [] { DecodeMethodResponse(Answer("<value><int>12x</int></value>")); },
      [] { DecodeMethodResponse(Answer("<value><int>99999999999</int></value>")); },
      [] { DecodeMethodResponse(Answer("<value><double>1.5</double></value>")); },
      [] { DecodeMethodResponse("<methodResponse><params></params></methodResponse>"); },
      [] { DecodeMethodResponse("<other/>"); },
      [] { DecodeMethodResponse("not xml"); },
      // No document type declaration, so no entity is ever expanded.
      [] {
        DecodeMethodResponse("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                             Answer("<value><string>&x;</string></value>"));
      },
      [] { DecodeMethodResponse(Answer("<value><string>&x;</string></value>")); },
      [] { DecodeMethodResponse(Answer("<value><string>long enough</string></value>"), 20); },
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    try {
      failures[i]();
      // ADD_FAILURE records the failure and goes on, so one case that does not throw does not hide
      // the results of the others; the index tells which case it was.
      ADD_FAILURE() << "case " << i << " did not fail";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorRpcCall) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace XmlRpc
