/*
 * Turns a YAML text into validated manifest values. parse_kinds pulls documents one at a time from
 * a YamlStream, and read_document reads each envelope by its `kind` tag with typed scalars. It
 * then checks apiVersion, the name, and the spec rules, choosing a validate_spec overload through
 * std::visit. VeskKind's accessors reach the shared envelope fields across the six alternatives
 * the same way. The first error ends the loop, and every value read before it is discarded with
 * the vector.
 */
#include "runtime/kind/kind.hpp"

#include <optional>
#include <utility>

#include "support/record.hpp"
#include "support/result.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::kind {
namespace {

KindParseError yaml_error(ReadError error) { return KindParseError::yaml(error.display()); }

// What a text without a single document reads as: one empty document.
KindParseError no_document_error() {
  return KindParseError::yaml("invalid type: Option value, expected internally tagged enum VeskKind");
}

KindResult<void> validate_spec(const ConnectionKind& doc) { return doc.spec.validate(); }
KindResult<void> validate_spec(const AssetKind& doc) { return doc.spec.validate(); }
KindResult<void> validate_spec(const ConditionsKind& doc) { return doc.spec.validate(); }
KindResult<void> validate_spec(const OriginKind& doc) { return doc.spec.validate(); }
KindResult<void> validate_spec(const IdentityKind& doc) { return doc.spec.validate(); }

// The spec is dereferenced without a null test: a Sync value that was read always holds one. Each
// step is validated under its own field name, so the error names the failing step; pre and post
// are checked only when present, run always.
KindResult<void> validate_spec(const SyncKind& doc) {
  const SyncSpec& spec = *doc.spec;
  if (spec.pre) VESK_CHECK(spec.pre->validate("pre"));
  VESK_CHECK(spec.run.validate("run"));
  if (spec.post) VESK_CHECK(spec.post->validate("post"));
  return {};
}

// One document: its envelope by `kind`, then the version, the name and the
// kind's own rules, in this order.
KindResult<VeskKind> read_document(const Document& document) {
  VESK_TRY(auto kind, read_record<VeskKind>(document.root(), ScalarMode::Typed), yaml_error);
  // Reached only after the whole envelope has been read, so an unknown kind or a missing field
  // fails as a yaml error before the version is looked at.
  if (kind.api_version() != kApiVersion)
    return std::unexpected(KindParseError::unsupported_api_version(kind.api_version(), std::string(kApiVersion)));
  VESK_CHECK(validate_name(kind.name(), kind.kind_name()));
  // Every alternative except Sync forwards to its spec's own validate().
  VESK_CHECK(std::visit([](const auto& doc) { return validate_spec(doc); },
                        static_cast<const VeskKind::variant&>(kind)));
  return kind;
}

}  // namespace

const std::string& VeskKind::api_version() const {
  return std::visit([](const auto& doc) -> const std::string& { return doc.api_version; },
                    static_cast<const variant&>(*this));
}

const Metadata& VeskKind::metadata() const {
  return std::visit([](const auto& doc) -> const Metadata& { return doc.metadata; },
                    static_cast<const variant&>(*this));
}

KindResult<void> validate_name(std::string_view name, std::string_view kind_name) {
  if (name.empty())
    return std::unexpected(KindParseError::validation(std::string(kind_name), "metadata.name must not be empty"));
  // A NUL would cut the name short wherever it becomes a path or SQL text.
  const bool unsafe = name.find_first_of(std::string_view("/\\'`\0", 5)) != std::string_view::npos ||
                      name.find("..") != std::string_view::npos;
  if (unsafe)
    return std::unexpected(KindParseError::validation(
        std::string(kind_name), "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)"));
  return {};
}

KindResult<std::vector<VeskKind>> parse_kinds(std::string_view text) {
  YamlStream stream{std::string(text)};
  std::vector<VeskKind> kinds;
  for (;;) {
    // nullopt marks the end of the stream; a YAML syntax error in the next document becomes a yaml
    // KindParseError.
    VESK_TRY(std::optional<Document> document, stream.next_document(), yaml_error);
    if (!document) break;
    VESK_TRY(auto kind, read_document(*document));
    kinds.push_back(std::move(kind));
  }
  // Reached only when the stream held no document at all.
  if (kinds.empty()) return std::unexpected(no_document_error());
  return kinds;
}

}  // namespace vesk::runtime::kind
