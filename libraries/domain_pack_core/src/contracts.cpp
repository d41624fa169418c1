/*
 * Validates one contract document and lists the entity and field references it contributes.
 * validate_contract checks the contract's own values, then each entity with its fields, and only
 * then the relationships, because those may point at entities further down. References are built
 * after every check has passed, so a refused contract contributes nothing. The first failure ends
 * the work and is returned as the error. The `v2` flag is passed down to decide whether
 * second-generation features may appear.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "documents_context.hpp"

namespace vexo::domain_pack::documents {
namespace {

constexpr std::array<std::string_view, 6> kFieldTypes = {"string", "number", "boolean",
                                                         "date",   "object", "array"};
constexpr std::array<std::string_view, 3> kFieldCardinalities = {"one", "many", "stream"};
constexpr std::array<std::string_view, 6> kTimeRoles = {"event",    "as-of",      "vintage",
                                                        "recorded", "valid-from", "valid-to"};
constexpr std::array<std::string_view, 4> kRelationshipCardinalities = {
    "one-to-one", "one-to-many", "many-to-one", "many-to-many"};

// Only A to Z fold: aliases are compared as ASCII names, nothing else changes case.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Letters move by a fixed offset: `Q` is 81, less 65 plus 97 gives 113, which is `q`. Other
    // bytes, including those of multi-byte UTF-8 characters, stay as they are. The cast is needed
    // because the arithmetic is done in int.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cardinality counts only when it differs from `one`, the value default_cardinality returns, so a
// plain field stays valid in v1. Type and aliases are not tested here, which leaves them open to
// both generations.
bool uses_v2_semantics(const DomainFieldContract& field) {
  return field.unit || field.time_role || field.quality_field || field.terminology || field.crs ||
         field.datum || field.cardinality != "one" || field.nullable ||
         !field.missingness.empty() || !field.privacy.empty() || !field.purposes.empty() ||
         !field.reference_conditions.empty();
}

// The generation test comes last, so a bad value is reported as such even in a v1 contract:
// cardinality `few` gives the unsupported cardinality error, while `many` passes that check and
// then fails as v2 semantics.
Result<void> validate_field(const DomainEntityContract& entity, const DomainFieldContract& field,
                            bool v2) {
  const auto& e = entity.id;
  if (!one_of(kFieldTypes, field.type)) {
    return fail(fmt::format("field `{}.{}` has unsupported representation type `{}`", e, field.id,
                            field.type));
  }
  // Owns its strings, since fold_ascii returns a temporary that a string_view would outlive.
  std::set<std::string> folded;
  for (const auto& alias : field.aliases) {
    if (auto ok = require_nonempty("field alias", alias); !ok) return ok;
    // `Qty` and `QTY` both fold to `qty`, so the second insert fails and the alias is refused. The
    // field's own id is compared as written.
    if (alias == field.id || !folded.insert(fold_ascii(alias)).second) {
      return fail(fmt::format("field `{}.{}` has a duplicate/self alias `{}`", e, field.id, alias));
    }
  }
  if (!one_of(kFieldCardinalities, field.cardinality)) {
    return fail(fmt::format("field `{}.{}` has unsupported cardinality `{}`", e, field.id,
                            field.cardinality));
  }
  if (field.time_role && !one_of(kTimeRoles, *field.time_role)) {
    return fail(
        fmt::format("field `{}.{}` has unsupported time role `{}`", e, field.id, *field.time_role));
  }
  if (auto ok = validate_unique_nonempty_lists({{"field missingness state", &field.missingness},
                                                {"field privacy class", &field.privacy},
                                                {"field purpose", &field.purposes}});
      !ok) {
    return ok;
  }
  if (!v2 && uses_v2_semantics(field)) {
    return fail(fmt::format("field `{}.{}` uses v2 semantics in a v1 contract", e, field.id));
  }
  return {};
}

// The result points into `entity.fields` and is null when no id matches exactly. It stays valid
// only while that vector is unchanged.
const DomainFieldContract* find_field(const DomainEntityContract& entity, std::string_view id) {
  auto found = std::ranges::find(entity.fields, id, &DomainFieldContract::id);
  return found == entity.fields.end() ? nullptr : &*found;
}

// `seen` belongs to the caller and spans all entities of the contract. It stores views of their
// ids, so the contract must outlive it.
Result<void> validate_entity(const DomainContractDocument& contract,
                             const DomainEntityContract& entity, std::set<std::string_view>& seen,
                             bool v2) {
  if (auto ok = validate_id("entity id", entity.id); !ok) return ok;
  if (auto ok = require_nonempty("entity label", entity.label); !ok) return ok;
  if (!seen.insert(entity.id).second) {
    return fail(fmt::format("contract `{}` repeats entity `{}`", contract.id, entity.id));
  }
  if (entity.fields.empty()) {
    return fail(fmt::format("entity `{}` requires at least one field", entity.id));
  }
  // Created anew for each entity, so two entities may both have a field called `name`, but one
  // entity may not have it twice.
  std::set<std::string_view> field_ids;
  for (const auto& field : entity.fields) {
    if (auto ok = validate_id("field id", field.id); !ok) return ok;
    if (!field_ids.insert(field.id).second) {
      return fail(fmt::format("entity `{}` repeats field `{}`", entity.id, field.id));
    }
    if (auto ok = validate_field(entity, field, v2); !ok) return ok;
  }
  const auto* key = find_field(entity, entity.key);
  if (key == nullptr) {
    return fail(
        fmt::format("entity `{}` key `{}` is not one of its fields", entity.id, entity.key));
  }
  // An optional key would allow a record that lacks the value identifying it.
  if (!key->required) {
    return fail(fmt::format("entity `{}` key `{}` must be required", entity.id, entity.key));
  }
  // Because v1 relationships stop here, the later relationship pass has nothing to do for a v1
  // contract.
  if (!v2 && !entity.relationships.empty()) {
    return fail(fmt::format("entity `{}` uses v2 relationships in a v1 contract", entity.id));
  }
  return {};
}

// Targets are looked up among all entities, so a relationship may point at a later one.
Result<void> validate_relationships(const DomainContractDocument& contract,
                                    const DomainEntityContract& entity) {
  std::set<std::string_view> ids;
  for (const auto& relationship : entity.relationships) {
    if (auto ok = validate_id("relationship id", relationship.id); !ok) return ok;
    // A repeated id and an unknown source field share one message. The source field must belong to
    // this entity, not to the target.
    if (!ids.insert(relationship.id).second ||
        find_field(entity, relationship.from_field) == nullptr) {
      return fail(
          fmt::format("entity `{}` has invalid relationship `{}`", entity.id, relationship.id));
    }
    // The search includes the entity itself, so a relationship may point back to its own entity.
    auto target =
        std::ranges::find(contract.entities, relationship.to_entity, &DomainEntityContract::id);
    if (target == contract.entities.end()) {
      return fail(fmt::format("relationship `{}` references unknown entity `{}`", relationship.id,
                              relationship.to_entity));
    }
    // Must follow the end check above, as dereferencing an end iterator is undefined.
    if (find_field(*target, relationship.to_field) == nullptr ||
        !one_of(kRelationshipCardinalities, relationship.cardinality)) {
      return fail(
          fmt::format("relationship `{}` has an invalid target or cardinality", relationship.id));
    }
  }
  return {};
}

}  // namespace

Result<ContractContributions> validate_contract(const DomainContractDocument& contract, bool v2) {
  if (auto ok = validate_id("contract id", contract.id); !ok) return std::unexpected(ok.error());
  if (auto ok = require_nonempty("contract label", contract.label); !ok) {
    return std::unexpected(ok.error());
  }
  if (contract.entities.empty()) {
    return fail(fmt::format("contract `{}` requires at least one entity", contract.id));
  }
  if (auto ok = validate_unique_nonempty_lists(
          {{"contract standard profile", &contract.standard_profiles},
           {"contract schema reference", &contract.schema_refs}});
      !ok) {
    return std::unexpected(ok.error());
  }
  // Lives across the whole loop so that an entity id repeated anywhere in the contract is caught.
  std::set<std::string_view> entity_ids;
  for (const auto& entity : contract.entities) {
    if (auto ok = validate_entity(contract, entity, entity_ids, v2); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // A second pass, run once all entities have passed, so a target's fields are already checked and
  // its id is known to be unique.
  for (const auto& entity : contract.entities) {
    if (auto ok = validate_relationships(contract, entity); !ok) {
      return std::unexpected(ok.error());
    }
  }
  ContractContributions out;
  for (const auto& entity : contract.entities) {
    // Contract `sales` with entity `order` and field `total` gives the entity reference
    // `sales/order` and the field reference `sales/order/total`.
    auto entity_reference = fmt::format("{}/{}", contract.id, entity.id);
    for (const auto& field : entity.fields) {
      out.field_references.push_back(fmt::format("{}/{}", entity_reference, field.id));
    }
    // Moved only after the field loop, which still reads it as a prefix.
    out.entity_references.push_back(std::move(entity_reference));
  }
  return out;
}

}  // namespace vexo::domain_pack::documents
