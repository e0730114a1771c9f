// The stand-in's SOAP route for the summary report: it checks the request as
// the real service would read it (method and path by the route, the two
// headers byte for byte, the envelope's operation namespace and parameter,
// the report's account attributes), keeps what it received and answers with
// field text inside the operation's "return" element.
#pragma once

#include <string>

#include "tests/standin/standin_store.h"

namespace tests::standin {

inline constexpr const char* kSoapReportPath = "/2_0/ws/tovex_webservice.php";

struct SoapExchange {
  std::string host;         // the Host header, without a port
  std::string soapAction;   // as received
  std::string contentType;  // as received
  std::string body;
};

struct SoapAnswer {
  int status = 200;
  std::string body;
};

// Decodes the report's "password" attribute ("352 353 354 " -> "abc").
// Empty when a piece is not a number above 255.
std::string DecodeReportPassword(const std::string& encoded);

// Checks, keeps (table soap_reports) and answers one request. A scripted reply
// for the command "sendEmailReport" replaces the response; its response text
// "soap:fault" answers a SOAP fault and "soap:empty" an empty return.
SoapAnswer AnswerSoapReport(StandInStore& store, const std::string& serviceWord, const SoapExchange& exchange);

}  // namespace tests::standin
