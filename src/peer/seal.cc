#include "peer/seal.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "forms/txforms.h"

namespace vornix_peer {
namespace {

using Kind = Edn::Kind;
// Success, or the first failure, which ends the whole call.
using Done = std::expected<void, PeerError>;

struct SealedOp {
  std::string_view text;  // namespace, slash, name
  std::array<std::size_t, 2> positions;
  std::size_t count;
};

constexpr std::array<SealedOp, 3> kSealedOps = {{
    {"db/add", {3, 0}, 1},
    {"db/retract", {3, 0}, 1},
    {"db/cas", {3, 4}, 2},
}};

const SealedOp* sealed_op(const Edn& op) {
  if (!op.is(Kind::Keyword)) return nullptr;
  const vornix_core::Keyword& k = op.as_keyword();
  // An absent namespace counts as empty, so ":add" reads "/add" and matches nothing.
  const std::string text = k.ns.value_or("") + "/" + k.name;
  for (const SealedOp& s : kSealedOps) {
    if (s.text == text) return &s;
  }
  return nullptr;
}

// Rewrites forms in place. The walk over nested entity maps keeps its own stack, so the depth of
// nesting in a form from outside does not reach the native stack.
class Sealer {
 public:
  Sealer(const vornix_db::Db& db, const SealKeys& keys, KeywordInterner& interner)
      : db_(db), keys_(keys), interner_(interner) {}

  // REQUIRES: the elements of a vector or list form.
  Done op_form(Edn::Items& items) {
    if (items.empty()) return {};
    const SealedOp* op = sealed_op(items[0]);
    if (!op || items.size() <= 2) return {};
    const std::optional<EntityId> attribute = attribute_named(items[2]);
    if (!attribute) return {};
    const bool sealed = db_.schema.is_protected(*attribute);
    if (!sealed && !is_ref(*attribute)) return {};
    for (std::size_t i = 0; i < op->count; ++i) {
      const std::size_t pos = op->positions[i];
      if (pos >= items.size()) continue;
      Done done = sealed ? seal_in_place(*attribute, items[pos])
                  : items[pos].is(Kind::Map) ? entity_map(items[pos].pairs())
                                             : Done{};
      if (!done) return done;
    }
    return {};
  }

  // The map and every entity map nested in it under a reference attribute, pairs in order and
  // nested maps where they stand, as a recursive walk would take them.
  Done entity_map(Edn::Pairs& top) {
    struct Frame {
      Edn::Pairs* pairs;
      std::size_t next;
    };
    std::vector<Frame> stack{{&top, 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.pairs->size()) {
        stack.pop_back();
        continue;
      }
      auto& [key, value] = (*frame.pairs)[frame.next++];
      // `frame` is not used below: pushing may move it.
      const std::optional<EntityId> attribute = attribute_named(key);
      if (!attribute) continue;
      if (db_.schema.is_protected(*attribute)) {
        if (value.is(Kind::Vector)) {
          for (Edn& element : value.items()) {
            if (Done done = seal_in_place(*attribute, element); !done) return done;
          }
        } else if (Done done = seal_in_place(*attribute, value); !done) {
          return done;
        }
        continue;
      }
      if (!is_ref(*attribute)) continue;
      if (value.is(Kind::Map)) {
        stack.push_back({&value.pairs(), 0});
      } else if (value.is(Kind::Vector)) {
        // Reversed, so that the first element's map is walked first.
        Edn::Items& items = value.items();
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          if (it->is(Kind::Map)) stack.push_back({&it->pairs(), 0});
        }
      }
    }
    return {};
  }

 private:
  // An ident keyword, or an entity id as a number or an "eid" tag.
  std::optional<EntityId> attribute_named(const Edn& position) const {
    if (position.is(Kind::Keyword)) return db_.idents->entid(position.as_keyword());
    const Edn* id = &position;
    if (position.is(Kind::Tagged) && position.tag() == "eid") id = &position.tagged_value();
    if (id->is(Kind::Long) && id->as_long() >= 0) {
      return EntityId(static_cast<std::uint64_t>(id->as_long()));
    }
    return std::nullopt;
  }

  bool is_ref(EntityId attribute) const {
    const vornix_core::Attribute* def = db_.schema.get(attribute);
    return def && def->value_type == vornix_core::ValueType::Ref;
  }

  Done seal_in_place(EntityId attribute, Edn& value) {
    auto sealed = seal_one(db_, keys_, interner_, attribute, value);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    value = std::move(*sealed);
    return {};
  }

  const vornix_db::Db& db_;
  const SealKeys& keys_;
  KeywordInterner& interner_;
};

}  // namespace

std::expected<std::vector<Edn>, PeerError> seal_forms(const vornix_db::Db& db,
                                                      const SealKeys& keys,
                                                      std::vector<Edn> forms) {
  if (!db.schema.has_protection()) return forms;
  // Keywords the forms introduce are numbered here only; the copy shares the local table, which
  // guards itself.
  KeywordInterner interner = *db.interner;
  Sealer sealer(db, keys, interner);
  for (Edn& form : forms) {
    Done done = form.is(Kind::Vector) || form.is(Kind::List) ? sealer.op_form(form.items())
                : form.is(Kind::Map)                          ? sealer.entity_map(form.pairs())
                                                              : Done{};
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return forms;
}

std::expected<Edn, PeerError> list_form(const vornix_db::Db& db, const SealKeys& keys,
                                        KeywordInterner& interner, Edn::Items elements) {
  Sealer sealer(db, keys, interner);
  if (Done done = sealer.op_form(elements); !done) return std::unexpected(std::move(done.error()));
  return Edn::make_vector(std::move(elements));
}

std::expected<Edn, PeerError> map_form(const vornix_db::Db& db, const SealKeys& keys,
                                       KeywordInterner& interner, Edn::Pairs pairs) {
  Sealer sealer(db, keys, interner);
  if (Done done = sealer.entity_map(pairs); !done) return std::unexpected(std::move(done.error()));
  return Edn::make_map(std::move(pairs));
}

std::expected<Edn, PeerError> seal_one(const vornix_db::Db& db, const SealKeys& keys,
                                       KeywordInterner& interner, EntityId attribute,
                                       const Edn& value) {
  // Sealed before the call (a peer without keys can only write these): not examined.
  if (value.is(Kind::Tagged) && value.tag() == vornix_forms::kSealedTag) return value;
  auto typed = vornix_forms::tx_value(db, interner, attribute, value);
  if (!typed) return std::unexpected(PeerError::TxForm{std::move(typed.error())});
  auto sealed = vornix_db::protect::seal_value(db.schema, keys, attribute, *typed, interner);
  if (!sealed) {
    if (const auto* no_key = sealed.error().get_if<vornix_db::protect::ProtectError::NoKey>()) {
      return std::unexpected(PeerError::MissingSealKey{no_key->class_id});
    }
    return std::unexpected(PeerError::Protect{std::move(sealed.error())});
  }
  return vornix_forms::sealed_to_edn(std::get<vornix_core::Sealed>(sealed->data));
}

}  // namespace vornix_peer
