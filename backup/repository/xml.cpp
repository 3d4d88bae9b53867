/*
 * Flattens an XML document into (path, text) pairs, in the order the elements end. XmlTexts hands
 * the whole input to expat in one Parse call; the handlers share one XmlState through expat's user
 * pointer, pushing at a start tag, then emitting and popping at the end tag. LoadExpat must
 * succeed first, as the expat calls go through the table it fills. A failed parse yields an error
 * and no partial list.
 */
#include <expat.h>

#include <memory>

#include "backup/repository/blob_store.h"
#include "util/core/shared_library.h"

namespace backup::repository {

namespace {

// No store's answer nests deeper; a deeper one is refused before it costs
// memory.
constexpr size_t kMaxDepth = 32;

struct XmlState {
  XML_Parser parser = nullptr;
  decltype(&::XML_StopParser) stop_parser = nullptr;
  bool too_deep = false;
  // `path` and `text` grow and shrink together: the last entry of each belongs to the innermost
  // open element.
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
    s->stop_parser(s->parser, XML_FALSE);
    return;
  }
  s->path.emplace_back(name);
  s->text.emplace_back();
}

void OnEnd(void* user, const XML_Char*) {
  auto* s = static_cast<XmlState*>(user);
  // Joined before the pop, so the path still includes the closing element. Children come before
  // their parent: an `a` holding a `b` with the text x gives ("a/b", "x"), then ("a", "").
  s->out.emplace_back(JoinPath(s->path), std::move(s->text.back()));
  s->path.pop_back();
  s->text.pop_back();
}

void OnText(void* user, const XML_Char* data, int len) {
  auto* s = static_cast<XmlState*>(user);
  // expat may deliver one text in several pieces, so they are appended; `data` has no terminating
  // null, hence the length.
  if (!s->text.empty()) s->text.back().append(data, static_cast<size_t>(len));
}

#define TRASKEL_EXPAT_FUNCTIONS(X)                                                               \
  X(ParserCreate) X(ParserFree) X(SetUserData) X(SetElementHandler) X(SetCharacterDataHandler) \
  X(Parse) X(StopParser) X(ErrorString) X(GetErrorCode) X(GetCurrentLineNumber)

// expat, opened by the first listing of an object store (only they answer in
// XML): XML_ParserCreate as ParserCreate.
struct ExpatApi {
#define TRASKEL_EXPAT_SLOT(name) decltype(&::XML_##name) name = nullptr;
  TRASKEL_EXPAT_FUNCTIONS(TRASKEL_EXPAT_SLOT)
#undef TRASKEL_EXPAT_SLOT
};

const util::Result<ExpatApi>& LoadExpat() {
  // Initialised once, even with concurrent callers; a failed load is kept too and not tried again.
  static const util::Result<ExpatApi> loaded = []() -> util::Result<ExpatApi> {
    util::Result<util::SharedLibrary> lib = util::SharedLibrary::Open("libexpat.so.1", "expat");
    if (!lib.ok()) return lib.error();
    ExpatApi api;
#define TRASKEL_EXPAT_BIND(name) \
  if (util::Error err = lib->Bind(api.name, "XML_" #name)) return err;
    TRASKEL_EXPAT_FUNCTIONS(TRASKEL_EXPAT_BIND)
#undef TRASKEL_EXPAT_BIND
    return api;
  }();
  return loaded;
}

}  // namespace

util::Result<std::vector<std::pair<std::string, std::string>>> XmlTexts(std::string_view xml) {
  const util::Result<ExpatApi>& loaded = LoadExpat();
  if (!loaded.ok()) return loaded.error();
  const ExpatApi& expat = *loaded;
  std::unique_ptr<XML_ParserStruct, decltype(expat.ParserFree)> parser(expat.ParserCreate("UTF-8"), expat.ParserFree);
  if (!parser) return util::MakeError("cannot start an XML parser");
  XmlState state;
  state.parser = parser.get();
  state.stop_parser = expat.StopParser;
  expat.SetUserData(parser.get(), &state);
  expat.SetElementHandler(parser.get(), &OnStart, &OnEnd);
  expat.SetCharacterDataHandler(parser.get(), &OnText);
  // XML_TRUE marks this as the last input, so an empty document or one cut short is an error.
  const XML_Status status = expat.Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Tested before the status, because the stop makes Parse fail too and expat's own message would
  // not name the depth.
  if (state.too_deep) {
    return util::Errorf("malformed XML answer: elements nested deeper than {} at line {}", kMaxDepth,
                        expat.GetCurrentLineNumber(parser.get()));
  }
  if (status != XML_STATUS_OK) {
    return util::Errorf("malformed XML answer: {} at line {}", expat.ErrorString(expat.GetErrorCode(parser.get())),
                        expat.GetCurrentLineNumber(parser.get()));
  }
  return std::move(state.out);
}

}  // namespace backup::repository
