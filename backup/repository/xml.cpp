#include <expat.h>

#include <memory>

#include "backup/repository/blob_store.h"

namespace backup::repository {

namespace {

// No store's answer nests deeper; a deeper one is refused before it costs
// memory.
constexpr size_t kMaxDepth = 32;

struct XmlState {
  XML_Parser parser = nullptr;
  bool too_deep = false;
  std::vector<std::string> path;
  std::vector<std::string> text;
  std::vector<std::pair<std::string, std::string>> out;
};

std::string JoinPath(const std::vector<std::string>& path) {
  std::string joined;
  for (const std::string& name : path) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

void OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<XmlState*>(user);
  if (s->path.size() >= kMaxDepth) {
    s->too_deep = true;
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  s->path.emplace_back(name);
  s->text.emplace_back();
}

void OnEnd(void* user, const XML_Char*) {
  auto* s = static_cast<XmlState*>(user);
  s->out.emplace_back(JoinPath(s->path), std::move(s->text.back()));
  s->path.pop_back();
  s->text.pop_back();
}

void OnText(void* user, const XML_Char* data, int len) {
  auto* s = static_cast<XmlState*>(user);
  if (!s->text.empty()) s->text.back().append(data, static_cast<size_t>(len));
}

}  // namespace

util::Result<std::vector<std::pair<std::string, std::string>>> XmlTexts(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return util::MakeError("cannot start an XML parser");
  XmlState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(parser.get(), &OnText);
  const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (state.too_deep) {
    return util::Errorf("malformed XML answer: elements nested deeper than {} at line {}", kMaxDepth,
                        XML_GetCurrentLineNumber(parser.get()));
  }
  if (status != XML_STATUS_OK) {
    return util::Errorf("malformed XML answer: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                        XML_GetCurrentLineNumber(parser.get()));
  }
  return std::move(state.out);
}

}  // namespace backup::repository
