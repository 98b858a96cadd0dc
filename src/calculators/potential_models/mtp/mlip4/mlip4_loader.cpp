/*
 * Loads an MLIP-4 potential from a path or from text into a new CompiledMtp4ModelImpl owned by the
 * model. The text is parsed into a JSON tree, and the pair potential's species order, parameters,
 * radial scale and radial basis are read. Then the basis functions are read, sorted, deduplicated,
 * built into contraction trees and compiled, in that order. The last step checks that params is
 * long enough for the compiled descriptor. model.impl is replaced before the members are read, so
 * an exception after that point leaves the new, partly filled impl in place.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_loader.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"
#include "core/checked.hpp"

namespace korvane {

std::unique_ptr<CompiledMtp4ModelImpl> new_compiled_mtp4_model_impl() {
    return std::make_unique<CompiledMtp4ModelImpl>();
}

namespace {

const JsonValue& top_level_object(const JsonValue& root) {
    const char* message = "MLIP-4 potential JSON must be an object or [class, object]";
    const JsonValue* value = &root;
    if (root.kind == JsonValue::Array) {
        if (root.items.size() != 2) throw std::invalid_argument(message);
        // When the first element is not a string, value stays the array and the kind test below
        // throws: ["X", {...}] yields the object, while [1, {...}] is rejected.
        if (root.items[0].kind == JsonValue::String) value = &root.items[1];
    }
    if (value->kind != JsonValue::Object) throw std::invalid_argument(message);
    return *value;
}

// Elements of an array member; a value that is not an array reads as empty.
const std::vector<JsonValue>& array_items(const JsonValue& value) {
    // The empty vector is a function-local static, so the returned reference stays valid after the
    // call.
    static const std::vector<JsonValue> empty;
    return value.kind == JsonValue::Array ? value.items : empty;
}

std::int32_t integer_value(const JsonValue& value) {
    const double v = json_number(value);
    if (v != std::round(v) || v < -2147483648.0 || v > 2147483647.0)
        throw std::invalid_argument("MLIP-4 JSON value is not an integer");
    return static_cast<std::int32_t>(v);
}

}  // namespace

void load_compiled_mtp4_model_text(CompiledMtp4Model& model, std::string text) {
    JsonReader reader{std::move(text), 0};
    const JsonValue root = parse_json_document(reader);
    const JsonValue& top = top_level_object(root);
    // The camel-case key wins when both keys are present; if neither is present, json_member
    // throws for the snake-case one.
    const JsonValue& pot = json_has_member(top, "PairDescriptorPot")
                               ? json_member(top, "PairDescriptorPot")
                               : json_member(top, "pair_descriptor_pot");
    const JsonValue& basis = json_member(top, "mtp_basis");

    model.impl = new_compiled_mtp4_model_impl();
    CompiledMtp4ModelImpl& m = *model.impl;
    for (const JsonValue& v : array_items(json_member(pot, "species_order")))
        m.species_order.push_back(integer_value(v));
    // A species_order that is not an array reads as empty and gives a species count of 0.
    m.species_count = static_cast<std::int32_t>(m.species_order.size());
    for (const JsonValue& v : array_items(json_member(pot, "params")))
        m.params.push_back(json_number(v));
    if (json_has_member(pot, "hypers")) {
        const JsonValue& hypers = json_member(pot, "hypers");
        // Only the first hyper is read; without one, radial_scale keeps the value it was
        // constructed with.
        if (hypers.kind == JsonValue::Array && !hypers.items.empty())
            m.radial_scale = json_number(hypers.items[0]);
    }
    const JsonValue& radial = json_member(pot, "radial_basis");
    // radial_basis must be a pair: the basis name first, then its parameters.
    if (radial.kind != JsonValue::Array || radial.items.size() != 2)
        throw std::invalid_argument("invalid MLIP-4 radial_basis JSON");
    read_radial_basis(m.radial_basis, json_string(radial.items[0]), radial.items[1]);
    m.is_orth = json_bool(json_member(basis, "is_orth"));
    for (const JsonValue& v : array_items(json_member(basis, "basis_functions")))
        m.basis_functions.push_back(parse_basis_function(v));

    std::sort(m.basis_functions.begin(), m.basis_functions.end(), basis_function_less);
    // unique removes only adjacent repeats, which is why the sort comes first; functions with
    // equal moment_count and values count as one.
    m.basis_functions.erase(
        std::unique(m.basis_functions.begin(), m.basis_functions.end(),
                    [](const Mtp4BasisFunction& a, const Mtp4BasisFunction& b) {
                        return a.moment_count == b.moment_count && a.values == b.values;
                    }),
        m.basis_functions.end());
    // The trees must exist before compile_mtp4_model runs, since it reads them to fill the nodes
    // and outputs.
    for (const Mtp4BasisFunction& f : m.basis_functions) build_contraction_tree(m, f);
    compile_mtp4_model(m);

    // Radial coefficients K x F x S^2, then one entry per species and per output.
    const char* short_params = "MLIP-4 MTP params is shorter than the parsed descriptor basis";
    const std::int64_t S = m.species_count;
    std::int64_t required = 0;
    try {
        std::int64_t coeffs = checked_mul(m.radial_basis.basis_size, m.radial_funcs_count, "");
        coeffs = checked_mul(checked_mul(coeffs, S, ""), S, "");
        // For example, K = 8, F = 4, S = 2 and 10 outputs need 8*4*2*2 + 2 + 10 = 140 numbers.
        required = checked_add(checked_add(static_cast<std::int64_t>(m.outputs.size()), S, ""),
                               coeffs, "");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(short_params);  // no file holds that many
    }
    // This is only a lower bound: extra numbers in params are accepted.
    if (static_cast<std::int64_t>(m.params.size()) < required)
        throw std::invalid_argument(short_params);
}

void load_compiled_mtp4_model(CompiledMtp4Model& model, const std::string& path) {
    // Binary mode passes the bytes through untranslated, and rdbuf copies the whole file into the
    // string.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw std::invalid_argument("cannot open MLIP-4 JSON potential '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    load_compiled_mtp4_model_text(model, text.str());
}

}  // namespace korvane
