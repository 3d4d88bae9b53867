/*
 * Collects chosen element texts from an XML answer while expat pushes events into one state
 * object. XmlTexts gets the library's entry points, hands the state to a new parser as user data
 * and feeds the whole document in one call. During that call the handlers keep the path, its saved
 * lengths and the text slots in step. A handler cannot return an error, so it records the reason
 * in the state and stops the parser, and XmlTexts reports it afterwards.
 */
#include "base/net/xml.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/shared_library.h"

namespace traskel::base::net {

namespace {

// No service's answer nests deeper; a deeper one is refused before it costs
// memory.
constexpr size_t kMaxDepth = 32;

struct XmlState {
  XML_Parser parser = nullptr;
  // Kept here because the handlers get only the state pointer, not the table of loaded functions.
  decltype(&::XML_StopParser) stop_parser = nullptr;
  std::string_view root;
  const std::vector<std::string_view>* wanted = nullptr;
  bool too_deep = false;
  std::string other_root;                        // the root element, when it is not `root`
  std::string path;                              // of the open elements, joined by "/"
  std::vector<size_t> parent_length;             // the path's length before each open element
  std::vector<std::optional<std::string>> text;  // of each open element that is wanted
  std::vector<std::pair<std::string, std::string>> out;

  void Stop() { stop_parser(parser, XML_FALSE); }
};

void OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<XmlState*>(user);
  // The check precedes the push, so 32 open elements are allowed and the start of a 33rd stops the
  // parse.
  if (s->parent_length.size() >= kMaxDepth) {
    s->too_deep = true;
    s->Stop();
    return;
  }
  if (s->parent_length.empty() && name != s->root) {
    s->other_root = name;
    s->Stop();
    return;
  }
  // The length is saved before the slash is added, so that OnEnd drops both: inside "a", opening
  // "b" saves 1 and makes "a/b", and closing it cuts back to "a".
  s->parent_length.push_back(s->path.size());
  if (!s->path.empty()) s->path += '/';
  s->path += name;
  const bool wanted = std::find(s->wanted->begin(), s->wanted->end(), s->path) != s->wanted->end();
  // An empty string differs from no value: a wanted element without text still gives an entry.
  s->text.push_back(wanted ? std::optional<std::string>(std::string()) : std::nullopt);
}

void OnEnd(void* user, const XML_Char*) {
  auto* s = static_cast<XmlState*>(user);
  // After a stop, expat may still report the end of an empty element: a refused root such as
  // <html/> arrives here with nothing pushed.
  if (s->parent_length.empty()) return;
  if (s->text.back()) s->out.emplace_back(s->path, std::move(*s->text.back()));
  s->path.resize(s->parent_length.back());
  s->parent_length.pop_back();
  s->text.pop_back();
}

void OnText(void* user, const XML_Char* data, int len) {
  auto* s = static_cast<XmlState*>(user);
  // Expat may deliver one text in pieces, hence the append. Only the innermost open element takes
  // it: <a>x<b>y</b>z</a> gives "xz" for a.
  if (!s->text.empty() && s->text.back()) s->text.back()->append(data, static_cast<size_t>(len));
}

// clang-format off
#define TRASKEL_EXPAT_FUNCTIONS(X)                                                               \
  X(ParserCreate) X(ParserFree) X(SetUserData) X(SetElementHandler) X(SetCharacterDataHandler) \
  X(Parse) X(StopParser) X(ErrorString) X(GetErrorCode) X(GetCurrentLineNumber)
// clang-format on

// expat, opened by the first XML answer: XML_ParserCreate as ParserCreate.
struct ExpatApi {
#define TRASKEL_EXPAT_SLOT(name) decltype(&::XML_##name) name = nullptr;
  TRASKEL_EXPAT_FUNCTIONS(TRASKEL_EXPAT_SLOT)
#undef TRASKEL_EXPAT_SLOT
};

// The static is initialised once, even with concurrent callers, and a failure is kept too: later
// calls get the same error without another try.
const core::Result<ExpatApi>& LoadExpat() {
  static const core::Result<ExpatApi> loaded = []() -> core::Result<ExpatApi> {
    core::Result<core::SharedLibrary> lib = core::SharedLibrary::Open("libexpat.so.1", "expat");
    if (!lib.ok()) return lib.error();
    ExpatApi api;
#define TRASKEL_EXPAT_BIND(name) \
  if (core::Error err = lib->Bind(api.name, "XML_" #name)) return err;
    TRASKEL_EXPAT_FUNCTIONS(TRASKEL_EXPAT_BIND)
#undef TRASKEL_EXPAT_BIND
    return api;
  }();
  return loaded;
}

}  // namespace

core::Result<std::vector<std::pair<std::string, std::string>>> XmlTexts(std::string_view xml, std::string_view root,
                                                                        const std::vector<std::string_view>& wanted) {
  const core::Result<ExpatApi>& loaded = LoadExpat();
  if (!loaded.ok()) return loaded.error();
  const ExpatApi& expat = *loaded;
  std::unique_ptr<XML_ParserStruct, decltype(expat.ParserFree)> parser(expat.ParserCreate("UTF-8"), expat.ParserFree);
  if (!parser) return core::MakeError("cannot start an XML parser");
  XmlState state;
  state.parser = parser.get();
  state.stop_parser = expat.StopParser;
  state.root = root;
  state.wanted = &wanted;
  expat.SetUserData(parser.get(), &state);
  expat.SetElementHandler(parser.get(), &OnStart, &OnEnd);
  expat.SetCharacterDataHandler(parser.get(), &OnText);
  // XML_TRUE marks the input as complete, so a document cut short is an error.
  const XML_Status status = expat.Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // The handlers' reasons are tested before the status, because a stopped parse also returns an
  // error status, which would only say that parsing was aborted.
  if (state.too_deep) {
    return core::Errorf("malformed XML answer: elements nested deeper than {} at line {}", kMaxDepth,
                        expat.GetCurrentLineNumber(parser.get()));
  }
  if (!state.other_root.empty()) {
    return core::Errorf("the answer is not the XML document expected: its root element is <{}>, not <{}>",
                        state.other_root, root);
  }
  if (status != XML_STATUS_OK) {
    return core::Errorf("malformed XML answer: {} at line {}", expat.ErrorString(expat.GetErrorCode(parser.get())),
                        expat.GetCurrentLineNumber(parser.get()));
  }
  return std::move(state.out);
}

}  // namespace traskel::base::net
