#include "tests/standin/soap_report.h"

#include <cstdlib>

#include "platform/text/codec.h"
#include "platform/xml/xml_document.h"
#include "tests/standin/standin_service.h"

namespace tests::standin {
namespace {

using platform::xml::Document;
using platform::xml::Node;
using platform::xml::NodeType;

std::string Utf8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

std::wstring PrefixOf(const std::wstring& name) {
  const std::size_t colon = name.find(L':');
  return colon == std::wstring::npos ? std::wstring() : name.substr(0, colon);
}

std::wstring LocalOf(const std::wstring& name) {
  const std::size_t colon = name.find(L':');
  return colon == std::wstring::npos ? name : name.substr(colon + 1);
}

// The namespace URI an element's prefix is bound to, looked up the tree.
std::wstring NamespaceOf(const Node& element) {
  const std::wstring prefix = PrefixOf(element.Name());
  const std::wstring declaration = prefix.empty() ? L"xmlns" : L"xmlns:" + prefix;
  for (Node node = element; node && node.Type() == NodeType::kElement; node = node.Parent()) {
    if (auto uri = node.Attribute(declaration)) return *uri;
  }
  return std::wstring();
}

Node FirstElement(const Node& parent) {
  for (Node child = parent.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kElement) return child;
  }
  return Node();
}

std::wstring TextOf(const Node& element) {
  std::wstring text;
  for (Node child = element.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kText || child.Type() == NodeType::kCData) text += child.Value();
  }
  return text;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

SoapAnswer Fault(const std::string& reason) {
  return {500,
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
          "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" +
              Escape(reason) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n"};
}

SoapAnswer Return(const std::string& endpoint, const std::string& text) {
  return {200,
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
          "<SOAP-ENV:Body><ns1:sendEmailReportResponse xmlns:ns1=\"" +
              Escape(endpoint) + "\"><return xsi:type=\"xsd:string\">" + Escape(text) +
              "</return></ns1:sendEmailReportResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n"};
}

}  // namespace

std::string DecodeReportPassword(const std::string& encoded) {
  std::wstring units;
  std::size_t start = 0;
  while (start < encoded.size()) {
    const std::size_t blank = encoded.find(' ', start);
    if (blank == std::string::npos) return std::string();
    const std::string piece = encoded.substr(start, blank - start);
    char* end = nullptr;
    const long value = std::strtol(piece.c_str(), &end, 10);
    if (piece.empty() || *end != '\0' || value <= 255 || value > 0xFFFF + 255) return std::string();
    units.push_back(static_cast<wchar_t>(value - 255));
    start = blank + 1;
  }
  return Utf8(units);
}

SoapAnswer AnswerSoapReport(StandInStore& store, const std::string& serviceWord, const SoapExchange& exchange) {
  const std::string endpoint = "https://" + exchange.host + kSoapReportPath;
  SoapReport kept;
  kept.soapAction = exchange.soapAction;
  kept.contentType = exchange.contentType;

  std::string verdict;
  Document envelope;
  Node operation;
  Node parameter;
  Document report;
  if (exchange.soapAction != "\\" + endpoint + "#sendEmailReport") {
    verdict = "wrong SOAPAction";
  } else if (exchange.contentType != "text/xml; charset=utf-8") {
    verdict = "wrong Content-Type";
  } else if (!envelope.Parse(platform::text::Utf8ToWide(exchange.body)).ok()) {
    verdict = "envelope is not XML";
  } else {
    const Node root = FirstElement(envelope.AsNode());
    Node body;
    for (Node child = root.FirstChild(); child; child = child.NextSibling()) {
      if (child.Type() == NodeType::kElement && LocalOf(child.Name()) == L"Body") body = child;
    }
    if (LocalOf(root.Name()) != L"Envelope" || NamespaceOf(root) != L"http://schemas.xmlsoap.org/soap/envelope/" ||
        !body) {
      verdict = "no SOAP envelope";
    } else if (operation = FirstElement(body);
               !operation || LocalOf(operation.Name()) != L"sendEmailReport" ||
               Utf8(NamespaceOf(operation)) != endpoint) {
      verdict = "wrong operation or namespace";
    } else if (parameter = FirstElement(operation);
               !parameter || parameter.Name() != L"reportAsXml" ||
               parameter.Attribute(L"xsi:type").value_or(L"") != L"xsd:string") {
      verdict = "no reportAsXml string";
    } else if (!report.Parse(TextOf(parameter)).ok()) {
      verdict = "report is not XML";
    } else {
      verdict = "ok";
      const Node reportRoot = FirstElement(report.AsNode());
      kept.report = Utf8(TextOf(parameter));
      kept.user = Utf8(reportRoot.Attribute(L"user").value_or(L""));
      kept.password = DecodeReportPassword(Utf8(reportRoot.Attribute(L"password").value_or(L"")));
      kept.sid = Utf8(reportRoot.Attribute(L"sid").value_or(L""));
    }
  }
  kept.verdict = verdict;
  store.KeepSoapReport(kept);
  if (verdict != "ok") return Fault(verdict);

  std::string response = store.IsAccount(kept.user, kept.password) ? "+OK" : "-500 bad account";
  std::string sidMode = "right";
  std::string fields;
  if (auto scripted = store.FindScriptedReply("sendEmailReport", kept.user)) {
    if (scripted->response == "soap:fault") return Fault("scripted fault");
    if (scripted->response == "soap:empty") return Return(endpoint, std::string());
    response = scripted->response;
    sidMode = scripted->sid;
    fields = scripted->fields;
  }
  std::string reply = Field("response", response);
  if (sidMode == "right") {
    reply += Field("sid", Md5Hex(kept.sid + serviceWord));
  } else if (sidMode == "wrong") {
    reply += Field("sid", Md5Hex(kept.sid + "1" + serviceWord));
  }
  return Return(endpoint, reply + fields);
}

}  // namespace tests::standin
