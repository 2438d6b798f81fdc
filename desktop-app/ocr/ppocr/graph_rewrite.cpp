#include "ocr/ppocr/graph_rewrite.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "onnx_model.pb.h"

namespace tolvaro::ocr::ppocr {

namespace {

namespace pb = tolvaro::ocr::onnx;

static_assert(std::endian::native == std::endian::little, "ONNX raw tensor data is little-endian");

constexpr int TENSOR_FLOAT = 1;    // TensorProto.DataType FLOAT
constexpr int ATTRIBUTE_FLOAT = 1;  // AttributeProto.AttributeType FLOAT
constexpr int ATTRIBUTE_INT = 2;
constexpr int ATTRIBUTE_GRAPH = 5;
constexpr int ATTRIBUTE_GRAPHS = 10;

struct FloatTensor {
    std::vector<int64_t> dims;
    std::vector<float> values;
};

std::optional<FloatTensor> read_floats(const pb::TensorProto& tensor) {
    if (tensor.data_type() != TENSOR_FLOAT) return std::nullopt;
    FloatTensor out;
    out.dims.assign(tensor.dims().begin(), tensor.dims().end());
    std::size_t count = 1;
    for (const int64_t d : out.dims) {
        if (d < 0) return std::nullopt;
        count *= static_cast<std::size_t>(d);
    }
    if (tensor.has_raw_data()) {
        if (tensor.raw_data().size() != count * sizeof(float)) return std::nullopt;
        out.values.resize(count);
        std::memcpy(out.values.data(), tensor.raw_data().data(), tensor.raw_data().size());
    } else {
        if (static_cast<std::size_t>(tensor.float_data_size()) != count) return std::nullopt;
        out.values.assign(tensor.float_data().begin(), tensor.float_data().end());
    }
    return out;
}

// y = scale * x + shift
struct Affine {
    float scale = 1, shift = 0;
};

// Node lookup that stays right while nodes are rewired, removed or added.
// Nodes live in a repeated field of pointers, so references to them stay
// valid until finish(); an added node is written out after the node it was
// added behind, which keeps the list in the order values are made.
class Graph {
public:
    explicit Graph(pb::GraphProto& graph)
        : _graph(graph), _dead(static_cast<std::size_t>(graph.node_size()), false), _original_size(graph.node_size()) {
        for (const auto& t : _graph.initializer()) _constants[t.name()] = &t;
        for (const auto& v : _graph.output()) _graph_outputs.insert(v.name());
        for (int i = 0; i < _graph.node_size(); ++i) {
            const pb::NodeProto& n = _graph.node(i);
            for (const auto& in : n.input())
                if (!in.empty()) _consumers[in].push_back(i);
            for (const auto& out : n.output()) _producer[out] = i;
            if (n.op_type() == "Constant" && n.output_size() == 1)
                for (const auto& a : n.attribute())
                    if (a.name() == "value" && a.has_t()) _constants[n.output(0)] = &a.t();
        }
    }

    // Values seen from a subgraph do not show up as node inputs here.
    bool has_subgraphs() const {
        for (const auto& n : _graph.node())
            for (const auto& a : n.attribute())
                if (a.type() == ATTRIBUTE_GRAPH || a.type() == ATTRIBUTE_GRAPHS) return true;
        return false;
    }

    int size() const { return _graph.node_size(); }
    pb::NodeProto& node(int i) { return *_graph.mutable_node(i); }
    const pb::NodeProto& node(int i) const { return _graph.node(i); }
    bool is_graph_output(const std::string& value) const { return _graph_outputs.count(value) > 0; }

    int producer(const std::string& value) const {
        const auto it = _producer.find(value);
        return it == _producer.end() ? -1 : it->second;
    }

    bool is(int i, const char* op_type) const {
        if (i < 0 || _dead[static_cast<std::size_t>(i)]) return false;
        const pb::NodeProto& n = _graph.node(i);
        return n.op_type() == op_type && (n.domain().empty() || n.domain() == "ai.onnx");
    }

    // The one live node reading the value, or -1 (none, several, or the value leaves the graph).
    int only_consumer(const std::string& value) const {
        if (_graph_outputs.count(value)) return -1;
        const auto it = _consumers.find(value);
        if (it == _consumers.end() || it->second.size() != 1) return -1;
        // A node reading the value twice is listed twice.
        return it->second.front();
    }

    std::optional<FloatTensor> floats(const std::string& value) const {
        const auto it = _constants.find(value);
        if (it == _constants.end()) return std::nullopt;
        return read_floats(*it->second);
    }

    // A one-element float constant. Rank 0 broadcasts to any shape unchanged;
    // rank 1 only to tensors of rank 1 or more.
    std::optional<float> scalar(const std::string& value, bool rank_zero_only) const {
        const auto it = _constants.find(value);
        if (it == _constants.end() || it->second->data_type() != TENSOR_FLOAT) return std::nullopt;
        if (it->second->dims_size() > (rank_zero_only ? 0 : 1)) return std::nullopt;
        const auto t = read_floats(*it->second);
        if (!t || t->values.size() != 1) return std::nullopt;
        return t->values.front();
    }

    void set_input(int i, int k, const std::string& value) {
        pb::NodeProto& n = node(i);
        while (n.input_size() <= k) n.add_input();
        unlink(n.input(k), i);
        n.set_input(k, value);
        if (!value.empty()) _consumers[value].push_back(i);
    }

    void set_output(int i, int k, const std::string& value) {
        pb::NodeProto& n = node(i);
        _producer.erase(n.output(k));
        n.set_output(k, value);
        _producer[value] = i;
    }

    // Every reader of `from` reads `to` instead.
    void redirect(const std::string& from, const std::string& to) {
        const auto readers = _consumers[from];
        for (const int r : readers) {
            pb::NodeProto& n = node(r);
            for (int k = 0; k < n.input_size(); ++k)
                if (n.input(k) == from) set_input(r, k, to);
        }
    }

    void kill(int i) {
        _dead[static_cast<std::size_t>(i)] = true;
        const pb::NodeProto& n = _graph.node(i);
        for (const auto& in : n.input()) unlink(in, i);
        for (const auto& out : n.output()) _producer.erase(out);
    }

    // A new node, placed right after `anchor` when the graph is written out.
    int add_node_after(int anchor, const std::string& op_type, const std::vector<std::string>& inputs,
                       const std::string& output) {
        pb::NodeProto* n = _graph.add_node();
        const int i = _graph.node_size() - 1;
        n->set_op_type(op_type);
        n->set_name(node(anchor).name() + "_" + op_type);
        _dead.push_back(false);
        _after[anchor].push_back(i);
        for (const auto& in : inputs) {
            n->add_input(in);
            if (!in.empty()) _consumers[in].push_back(i);
        }
        n->add_output(output);
        _producer[output] = i;
        return i;
    }

    std::string fresh_value(const std::string& hint) {
        std::string name;
        do name = hint + "_fused" + std::to_string(++_fresh); while (_constants.count(name) || _producer.count(name));
        return name;
    }

    std::string add_constant(const std::string& hint, const FloatTensor& t) {
        const std::string name = fresh_value(hint);
        pb::TensorProto* tensor = _graph.add_initializer();
        tensor->set_name(name);
        tensor->set_data_type(TENSOR_FLOAT);
        for (const int64_t d : t.dims) tensor->add_dims(d);
        tensor->set_raw_data(std::string(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float)));
        _constants[name] = tensor;
        return name;
    }

    // Drops removed nodes and the constants no node reads any more.
    void finish() {
        std::unordered_set<std::string> graph_inputs;
        for (const auto& v : _graph.input()) graph_inputs.insert(v.name());
        const auto unread = [&](const std::string& value) {
            const auto it = _consumers.find(value);
            return (it == _consumers.end() || it->second.empty()) && !_graph_outputs.count(value) &&
                   !graph_inputs.count(value);
        };
        google::protobuf::RepeatedPtrField<pb::NodeProto> kept;
        std::vector<int> pending;
        for (int first = _original_size - 1; first >= 0; --first) pending.push_back(first);
        while (!pending.empty()) {
            const int i = pending.back();
            pending.pop_back();
            const auto after = _after.find(i);
            if (after != _after.end())
                for (auto it = after->second.rbegin(); it != after->second.rend(); ++it) pending.push_back(*it);
            if (_dead[static_cast<std::size_t>(i)]) continue;
            const pb::NodeProto& n = _graph.node(i);
            if (n.op_type() == "Constant" && n.output_size() == 1 && unread(n.output(0))) continue;
            kept.Add(std::move(*_graph.mutable_node(i)));
        }
        _graph.mutable_node()->Swap(&kept);
        google::protobuf::RepeatedPtrField<pb::TensorProto> initializers;
        for (auto& t : *_graph.mutable_initializer())
            if (!unread(t.name())) initializers.Add(std::move(t));
        _graph.mutable_initializer()->Swap(&initializers);
    }

private:
    void unlink(const std::string& value, int reader) {
        auto it = _consumers.find(value);
        if (it == _consumers.end()) return;
        auto& readers = it->second;
        const auto pos = std::find(readers.begin(), readers.end(), reader);
        if (pos != readers.end()) readers.erase(pos);
    }

    pb::GraphProto& _graph;
    std::vector<bool> _dead;
    std::unordered_map<std::string, std::vector<int>> _consumers;
    std::unordered_map<std::string, int> _producer;
    std::unordered_map<std::string, const pb::TensorProto*> _constants;
    std::unordered_set<std::string> _graph_outputs;
    const int _original_size;
    std::unordered_map<int, std::vector<int>> _after;  // nodes added behind a node, in the order added
    int _fresh = 0;
};


// The operand of a two-input node that is not the scalar constant, with the
// constant's value; nullopt unless exactly one operand is such a constant.
std::optional<std::pair<std::string, float>> scalar_operand(const Graph& g, int i, bool rank_zero_only) {
    const pb::NodeProto& n = g.node(i);
    if (n.input_size() != 2 || n.output_size() != 1) return std::nullopt;
    const auto a = g.scalar(n.input(0), rank_zero_only), b = g.scalar(n.input(1), rank_zero_only);
    if (a && !b) return std::make_pair(n.input(1), *a);
    if (b && !a) return std::make_pair(n.input(0), *b);
    return std::nullopt;
}

bool is_scalar_input(const Graph& g, int i, int k, float value) {
    const pb::NodeProto& n = g.node(i);
    if (n.input_size() <= k) return false;
    const auto v = g.scalar(n.input(k), true);
    return v && *v == value;
}

// One Mul or Add of `value` by a scalar; the map it applies.
std::optional<Affine> affine_step(const Graph& g, int i, const std::string& value) {
    const bool mul = g.is(i, "Mul");
    if (!mul && !g.is(i, "Add")) return std::nullopt;
    const auto operand = scalar_operand(g, i, false);
    if (!operand || operand->first != value) return std::nullopt;
    return mul ? Affine{operand->second, 0} : Affine{1, operand->second};
}

struct AffineChain {
    std::vector<int> nodes;
    Affine affine;    // from the chain's input to its output
    std::string input, output;
};

// Mul and Add nodes by scalars after `value`, each intermediate read only by the next.
AffineChain chain_after(const Graph& g, const std::string& value) {
    AffineChain chain{{}, {}, value, value};
    for (int next = g.only_consumer(value); next >= 0; next = g.only_consumer(chain.output)) {
        const auto step = affine_step(g, next, chain.output);
        if (!step) break;
        chain.affine = {chain.affine.scale * step->scale, chain.affine.shift * step->scale + step->shift};
        chain.nodes.push_back(next);
        chain.output = g.node(next).output(0);
    }
    return chain;
}

// The same, walking back from `value` to the first node of the chain; `value`
// itself may have other readers.
AffineChain chain_before(const Graph& g, const std::string& value) {
    AffineChain chain{{}, {}, value, value};
    for (int prev = g.producer(value); prev >= 0; prev = g.producer(chain.input)) {
        if (!chain.nodes.empty() && g.only_consumer(chain.input) < 0) break;
        if (g.node(prev).output_size() != 1) break;
        const auto operand = scalar_operand(g, prev, false);
        if (!operand) break;
        const auto step = affine_step(g, prev, operand->first);
        if (!step) break;
        chain.affine = {chain.affine.scale * step->scale, chain.affine.scale * step->shift + chain.affine.shift};
        chain.nodes.push_back(prev);
        chain.input = operand->first;
    }
    return chain;
}

struct ConvWeights {
    FloatTensor weight, bias;
};

// A convolution's constant float weights, and its bias (zeros when it has none).
std::optional<ConvWeights> conv_weights(const Graph& g, int i) {
    const pb::NodeProto& conv = g.node(i);
    if (conv.input_size() < 2 || conv.input_size() > 3 || conv.output_size() != 1) return std::nullopt;
    auto weight = g.floats(conv.input(1));
    if (!weight || weight->dims.size() < 3 || weight->dims[0] <= 0) return std::nullopt;
    const auto outputs = static_cast<std::size_t>(weight->dims[0]);
    FloatTensor bias{{weight->dims[0]}, std::vector<float>(outputs, 0.0f)};
    if (conv.input_size() == 3 && !conv.input(2).empty()) {
        auto b = g.floats(conv.input(2));
        if (!b || b->values.size() != outputs) return std::nullopt;
        bias = std::move(*b);
    }
    return ConvWeights{std::move(*weight), std::move(bias)};
}

void set_conv_weights(Graph& g, int i, const ConvWeights& w) {
    const std::string base = g.node(i).input(1);
    const std::string weight = g.add_constant(base, w.weight);
    const std::string bias = g.add_constant(base + "_bias", w.bias);
    g.set_input(i, 1, weight);
    g.set_input(i, 2, bias);
}

// A 1x1 kernel never pads under auto_pad either, so only explicit pads count.
bool is_unpadded_pointwise(const Graph& g, int i, const FloatTensor& weight) {
    for (std::size_t d = 2; d < weight.dims.size(); ++d)
        if (weight.dims[d] != 1) return false;
    for (const auto& a : g.node(i).attribute())
        if (a.name() == "pads")
            for (const int64_t p : a.ints())
                if (p != 0) return false;
    return true;
}

// Mul(x, 1), as the recogniser's swish activations have.
int remove_identities(Graph& g) {
    int count = 0;
    for (int i = 0; i < g.size(); ++i) {
        if (!g.is(i, "Mul")) continue;
        const auto operand = scalar_operand(g, i, true);
        if (!operand || operand->second != 1.0f) continue;
        const std::string out = g.node(i).output(0);
        if (g.is_graph_output(out)) continue;
        g.redirect(out, operand->first);
        g.kill(i);
        ++count;
    }
    return count;
}

// Conv -> Mul/Add by scalars: the map goes into the weights and the bias.
int fold_conv_output_affines(Graph& g) {
    int count = 0;
    for (int i = 0; i < g.size(); ++i) {
        if (!g.is(i, "Conv")) continue;
        const AffineChain chain = chain_after(g, g.node(i).output(0));
        if (chain.nodes.empty()) continue;
        auto w = conv_weights(g, i);
        if (!w) continue;
        for (float& v : w->weight.values) v *= chain.affine.scale;
        for (float& v : w->bias.values) v = v * chain.affine.scale + chain.affine.shift;
        set_conv_weights(g, i, *w);
        for (const int n : chain.nodes) g.kill(n);
        g.set_output(i, 0, chain.output);
        ++count;
    }
    return count;
}

int64_t group_of(const pb::NodeProto& conv) {
    for (const auto& a : conv.attribute())
        if (a.name() == "group") return a.i();
    return 1;
}

// Mul/Add by scalars -> Conv. For an unpadded 1x1 convolution, conv(s*x + t)
// is conv'(x) with the weights times s and each bias plus t times its output's
// weight sum. A padded one reads zeros where the mapped input has t, and a
// value other nodes read too must stay, so there the chain becomes one
// per-channel 1x1 convolution computing s*x + t instead:
// ONNX Runtime keeps runs of convolutions in its blocked memory layout, but
// converts out of it and back around every Add or Mul by a constant.
int fold_conv_input_affines(Graph& g) {
    int count = 0;
    for (int i = 0; i < g.size(); ++i) {
        if (!g.is(i, "Conv") || g.node(i).input_size() < 2) continue;
        const std::string input = g.node(i).input(0);
        const AffineChain chain = chain_before(g, input);
        if (chain.nodes.empty()) continue;
        auto w = conv_weights(g, i);
        if (!w) continue;
        const Affine map = chain.affine;
        if (is_unpadded_pointwise(g, i, w->weight) && g.only_consumer(input) == i) {
            const std::size_t per_output = w->weight.values.size() / w->bias.values.size();
            for (std::size_t o = 0; o < w->bias.values.size(); ++o) {
                double sum = 0;
                for (std::size_t k = 0; k < per_output; ++k) sum += w->weight.values[o * per_output + k];
                w->bias.values[o] += static_cast<float>(map.shift * sum);
            }
            for (float& v : w->weight.values) v *= map.scale;
            set_conv_weights(g, i, *w);
            g.set_input(i, 0, chain.input);
            for (const int n : chain.nodes) g.kill(n);
        } else {
            const int64_t channels = w->weight.dims[1] * group_of(g.node(i));
            const std::size_t n = static_cast<std::size_t>(channels);
            std::vector<int64_t> dims(w->weight.dims.size(), 1);
            dims[0] = channels;
            // chain.nodes runs back from the convolution; the first one made
            // becomes the per-channel convolution and keeps the chain's output.
            const int kept = chain.nodes.back();
            for (const int c : chain.nodes)
                if (c != kept) g.kill(c);
            pb::NodeProto& affine = g.node(kept);
            affine.set_op_type("Conv");
            affine.clear_attribute();
            auto* group = affine.add_attribute();
            group->set_name("group");
            group->set_type(ATTRIBUTE_INT);
            group->set_i(channels);
            g.set_input(kept, 0, chain.input);
            g.set_input(kept, 1, g.add_constant(input + "_scale", {dims, std::vector<float>(n, map.scale)}));
            g.set_input(kept, 2, g.add_constant(input + "_shift", {{channels}, std::vector<float>(n, map.shift)}));
            g.set_output(kept, 0, input);
        }
        ++count;
    }
    return count;
}

// Clip(t, 0, 6), with its bounds as inputs (opset 11 on) or attributes (before).
bool is_relu6(const Graph& g, int i) {
    if (!g.is(i, "Clip")) return false;
    const pb::NodeProto& n = g.node(i);
    if (n.input_size() == 3) return is_scalar_input(g, i, 1, 0.0f) && is_scalar_input(g, i, 2, 6.0f);
    if (n.input_size() != 1) return false;
    std::optional<float> low, high;
    for (const auto& a : n.attribute()) {
        if (a.name() == "min") low = a.f();
        if (a.name() == "max") high = a.f();
    }
    return low == 0.0f && high == 6.0f;
}

bool multiplies(const pb::NodeProto& n, const std::string& a, const std::string& b) {
    return n.input_size() == 2 && n.output_size() == 1 &&
           ((n.input(0) == a && n.input(1) == b) || (n.input(0) == b && n.input(1) == a));
}

bool divides_by_six(const Graph& g, int i, const std::string& value) {
    return g.is(i, "Div") && g.node(i).input_size() == 2 && g.node(i).input(0) == value &&
           is_scalar_input(g, i, 1, 6.0f);
}

// x * clip(x + 3, 0, 6) / 6, divided before or after the product, becomes
// x * HardSigmoid(x) with alpha 1/6 and beta 1/2.
int fuse_hard_swishes(Graph& g) {
    int count = 0;
    for (int add = 0; add < g.size(); ++add) {
        if (!g.is(add, "Add")) continue;
        const auto operand = scalar_operand(g, add, true);
        if (!operand || operand->second != 3.0f) continue;
        const std::string x = operand->first;
        const int clip = g.only_consumer(g.node(add).output(0));
        if (!is_relu6(g, clip)) continue;
        const std::string clipped = g.node(clip).output(0);
        int mul = g.only_consumer(clipped), div = -1;
        if (g.is(mul, "Mul") && multiplies(g.node(mul), x, clipped)) {
            div = g.only_consumer(g.node(mul).output(0));
            if (!divides_by_six(g, div, g.node(mul).output(0))) continue;
        } else if (divides_by_six(g, mul, clipped)) {
            div = mul;
            mul = g.only_consumer(g.node(div).output(0));
            if (!g.is(mul, "Mul") || !multiplies(g.node(mul), x, g.node(div).output(0))) continue;
        } else {
            continue;
        }
        // The Add becomes the HardSigmoid and the later of Mul and Div the
        // product, so every value is still made before it is read.
        const int product = std::max(mul, div);
        const std::string result = g.node(product).output(0);
        g.kill(clip);
        g.kill(std::min(mul, div));

        pb::NodeProto& hard_sigmoid = g.node(add);
        g.set_input(add, 0, x);
        g.set_input(add, 1, "");
        hard_sigmoid.mutable_input()->RemoveLast();
        hard_sigmoid.set_op_type("HardSigmoid");
        hard_sigmoid.clear_attribute();
        for (const auto& [name, value] : {std::pair<const char*, float>{"alpha", 1.0f / 6.0f}, {"beta", 0.5f}}) {
            auto* a = hard_sigmoid.add_attribute();
            a->set_name(name);
            a->set_type(ATTRIBUTE_FLOAT);
            a->set_f(value);
        }
        g.set_output(add, 0, clipped);

        g.node(product).set_op_type("Mul");
        g.set_input(product, 0, x);
        g.set_input(product, 1, clipped);
        g.set_output(product, 0, result);
        ++count;
    }
    return count;
}

const pb::AttributeProto* attribute(const pb::NodeProto& n, const char* name) {
    for (const auto& a : n.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// An ints attribute is absent or every entry is `value`.
bool ints_absent_or_all(const pb::NodeProto& n, const char* name, int64_t value) {
    const auto* a = attribute(n, name);
    if (!a) return true;
    for (const int64_t v : a->ints())
        if (v != value) return false;
    return true;
}

bool ints_are(const pb::NodeProto& n, const char* name, std::initializer_list<int64_t> values) {
    const auto* a = attribute(n, name);
    return a && std::equal(a->ints().begin(), a->ints().end(), values.begin(), values.end());
}

bool no_auto_pad(const pb::NodeProto& n) {
    const auto* a = attribute(n, "auto_pad");
    return !a || a->s().empty() || a->s() == "NOTSET";
}

void set_int_attribute(pb::NodeProto& n, const char* name, int64_t value) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(ATTRIBUTE_INT);
    a->set_i(value);
}

// An activation of one input that works element by element, so it may move
// past an operation that only rearranges or gathers per channel.
bool is_pointwise_activation(const Graph& g, int i) {
    return (g.is(i, "Relu") || g.is(i, "Sigmoid") || g.is(i, "HardSigmoid") || g.is(i, "LeakyRelu")) &&
           g.node(i).input_size() == 1 && g.node(i).output_size() == 1;
}

// DepthToSpace in its default (DCR) channel order: out[c, y*b + i, x*b + j] =
// in[(i*b + j)*C + c, y, x]. Its block size, or 0.
int64_t depth_to_space_block(const Graph& g, int i) {
    if (!g.is(i, "DepthToSpace")) return 0;
    const pb::NodeProto& n = g.node(i);
    if (n.input_size() != 1 || n.output_size() != 1) return 0;
    const auto* mode = attribute(n, "mode");
    if (mode && mode->s() != "DCR") return 0;
    const auto* block = attribute(n, "blocksize");
    return block ? block->i() : 0;
}

// Per-channel values of an Add operand: shape [C], [C,1,1] or [1,C,1,1]
// against an N x C x H x W tensor.
std::optional<std::vector<float>> per_channel(const Graph& g, const std::string& value, int64_t channels) {
    auto t = g.floats(value);
    if (!t || static_cast<int64_t>(t->values.size()) != channels) return std::nullopt;
    const auto& d = t->dims;
    const bool shaped = (d.size() == 1 && d[0] == channels) || (d.size() == 3 && d[0] == channels && d[1] == 1 && d[2] == 1) ||
                        (d.size() == 4 && d[0] == 1 && d[1] == channels && d[2] == 1 && d[3] == 1);
    if (!shaped) return std::nullopt;
    return std::move(t->values);
}

// ConvTranspose with a 2x2 kernel and stride 2 and no padding writes each
// input pixel's own 2x2 output block: it is a 1x1 convolution into four
// times the channels, which DepthToSpace lays out. The DB head upsamples
// twice this way; ONNX Runtime runs the transposed convolution on one
// thread and out of its blocked layout, and its bias Add and batch norm
// apart. Both fold into the 1x1 convolution.
int upsampling_as_convolutions(Graph& g) {
    int count = 0;
    for (int i = 0; i < g.size(); ++i) {
        if (!g.is(i, "ConvTranspose")) continue;
        const pb::NodeProto& t = g.node(i);
        if (t.input_size() < 2 || t.input_size() > 3 || t.output_size() != 1) continue;
        if (!ints_are(t, "kernel_shape", {2, 2}) || !ints_are(t, "strides", {2, 2}) ||
            !ints_absent_or_all(t, "pads", 0) || !ints_absent_or_all(t, "dilations", 1) ||
            !ints_absent_or_all(t, "output_padding", 0) || attribute(t, "output_shape") || !no_auto_pad(t) ||
            group_of(t) != 1)
            continue;
        auto weight = g.floats(t.input(1));
        if (!weight || weight->dims.size() != 4 || weight->dims[2] != 2 || weight->dims[3] != 2) continue;
        const int64_t in_channels = weight->dims[0], out_channels = weight->dims[1];
        const auto co_count = static_cast<std::size_t>(out_channels), ci_count = static_cast<std::size_t>(in_channels);
        std::vector<float> scale(co_count, 1.0f), bias(co_count, 0.0f);
        if (t.input_size() == 3 && !t.input(2).empty()) {
            auto b = g.floats(t.input(2));
            if (!b || b->values.size() != co_count) continue;
            bias = std::move(b->values);
        }
        // The bias Add and batch norm that follow, each the only reader of the step before.
        std::vector<int> folded;
        std::string output = t.output(0);
        for (int next = g.only_consumer(output); next >= 0; next = g.only_consumer(output)) {
            const pb::NodeProto& n = g.node(next);
            if (g.is(next, "Add") && n.input_size() == 2 && n.output_size() == 1) {
                const std::string& other = n.input(0) == output ? n.input(1) : n.input(0);
                if (other == output) break;
                const auto shift = per_channel(g, other, out_channels);
                if (!shift) break;
                for (std::size_t c = 0; c < co_count; ++c) bias[c] += (*shift)[c];
            } else if (g.is(next, "BatchNormalization") && n.input_size() == 5 && n.output_size() == 1 &&
                       n.input(0) == output) {
                const auto* training = attribute(n, "training_mode");
                if (training && training->i() != 0) break;
                const auto* eps_attribute = attribute(n, "epsilon");
                const double eps = eps_attribute ? eps_attribute->f() : 1e-5;
                const auto gamma = per_channel(g, n.input(1), out_channels), beta = per_channel(g, n.input(2), out_channels);
                const auto mean = per_channel(g, n.input(3), out_channels), var = per_channel(g, n.input(4), out_channels);
                if (!gamma || !beta || !mean || !var) break;
                for (std::size_t c = 0; c < co_count; ++c) {
                    const double k = (*gamma)[c] / std::sqrt(static_cast<double>((*var)[c]) + eps);
                    scale[c] = static_cast<float>(scale[c] * k);
                    bias[c] = static_cast<float>((bias[c] - (*mean)[c]) * k + (*beta)[c]);
                }
            } else {
                break;
            }
            folded.push_back(next);
            output = n.output(0);
        }
        // Output channel (row*2 + column)*C + c holds that sub-pixel of channel c.
        FloatTensor conv_weight{{4 * out_channels, in_channels, 1, 1}, std::vector<float>(4 * co_count * ci_count)};
        FloatTensor conv_bias{{4 * out_channels}, std::vector<float>(4 * co_count)};
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t co = 0; co < co_count; ++co) {
                const std::size_t row = k * co_count + co;
                conv_bias.values[row] = bias[co];
                for (std::size_t ci = 0; ci < ci_count; ++ci)
                    conv_weight.values[row * ci_count + ci] = weight->values[(ci * co_count + co) * 4 + k] * scale[co];
            }
        const std::string blocks = g.fresh_value(output + "_blocks");
        pb::NodeProto& conv = g.node(i);
        conv.set_op_type("Conv");
        conv.clear_attribute();
        set_conv_weights(g, i, {std::move(conv_weight), std::move(conv_bias)});
        for (const int n : folded) g.kill(n);
        g.set_output(i, 0, blocks);
        const int space = g.add_node_after(i, "DepthToSpace", {blocks}, output);
        set_int_attribute(g.node(space), "blocksize", 2);
        ++count;
    }
    return count;
}

// An element-wise activation after DepthToSpace is the same before it, where
// ONNX Runtime fuses it into the convolution that makes its input. The two
// nodes trade places in the list, so every value is still made before it is read.
int activations_before_depth_to_space(Graph& g) {
    int count = 0;
    for (bool moved = true; moved;) {
        moved = false;
        for (int d = 0; d < g.size(); ++d) {
            if (depth_to_space_block(g, d) == 0) continue;
            const int a = g.only_consumer(g.node(d).output(0));
            if (!is_pointwise_activation(g, a)) continue;
            pb::NodeProto& space = g.node(d);
            pb::NodeProto& activation = g.node(a);
            const std::string between = g.fresh_value(activation.output(0));
            std::swap(*space.mutable_op_type(), *activation.mutable_op_type());
            space.mutable_attribute()->Swap(activation.mutable_attribute());
            std::swap(*space.mutable_name(), *activation.mutable_name());
            g.set_output(d, 0, between);
            g.set_input(a, 0, between);
            moved = true;
            ++count;
        }
    }
    return count;
}

// DepthToSpace(2) -> 1x1 Conv -> element-wise activations -> DepthToSpace(2)
// is a 1x1 convolution on the first one's input, with a weight block for
// each of its four sub-pixels, and one DepthToSpace(4): the middle map at
// twice the resolution is never made.
int merge_upsamplings(Graph& g) {
    int count = 0;
    for (int first = 0; first < g.size(); ++first) {
        if (depth_to_space_block(g, first) != 2) continue;
        const int c = g.only_consumer(g.node(first).output(0));
        if (!g.is(c, "Conv") || g.node(c).input(0) != g.node(first).output(0)) continue;
        const pb::NodeProto& conv = g.node(c);
        auto w = conv_weights(g, c);
        if (!w || w->weight.dims.size() != 4 || !is_unpadded_pointwise(g, c, w->weight) || group_of(conv) != 1 ||
            !ints_absent_or_all(conv, "strides", 1) || !ints_absent_or_all(conv, "dilations", 1) || !no_auto_pad(conv))
            continue;
        if (w->weight.dims[0] % 4 != 0) continue;
        int last = g.only_consumer(conv.output(0));
        while (is_pointwise_activation(g, last)) last = g.only_consumer(g.node(last).output(0));
        if (depth_to_space_block(g, last) != 2) continue;
        const std::size_t in = static_cast<std::size_t>(w->weight.dims[1]);
        const std::size_t out = static_cast<std::size_t>(w->weight.dims[0] / 4);
        FloatTensor weight{{16 * static_cast<int64_t>(out), 4 * static_cast<int64_t>(in), 1, 1},
                           std::vector<float>(64 * out * in, 0.0f)};
        FloatTensor bias{{16 * static_cast<int64_t>(out)}, std::vector<float>(16 * out)};
        // Sub-pixel (a, b) of the first step and (a2, b2) of the second land
        // at row 2a + a2, column 2b + b2 of the 4x4 block.
        for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t b = 0; b < 2; ++b)
                for (std::size_t a2 = 0; a2 < 2; ++a2)
                    for (std::size_t b2 = 0; b2 < 2; ++b2)
                        for (std::size_t o = 0; o < out; ++o) {
                            const std::size_t row = ((2 * a + a2) * 4 + 2 * b + b2) * out + o;
                            const std::size_t source = (2 * a2 + b2) * out + o;
                            bias.values[row] = w->bias.values[source];
                            for (std::size_t k = 0; k < in; ++k)
                                weight.values[row * 4 * in + (2 * a + b) * in + k] = w->weight.values[source * in + k];
                        }
        set_conv_weights(g, c, {std::move(weight), std::move(bias)});
        g.set_input(c, 0, g.node(first).input(0));
        g.kill(first);
        pb::NodeProto& second = g.node(last);
        second.clear_attribute();
        set_int_attribute(second, "blocksize", 4);
        ++count;
    }
    return count;
}

// Whether `value` is made per channel from a GlobalAveragePool, through
// convolutions and activations, as squeeze-and-excitation weights are: one
// number per image and channel.
bool is_channel_weight(const Graph& g, const std::string& value) {
    std::string v = value;
    for (int steps = 0; steps < 8; ++steps) {
        const int p = g.producer(v);
        if (g.is(p, "GlobalAveragePool")) return true;
        if (!g.is(p, "Conv") && !is_pointwise_activation(g, p)) return false;
        if (g.is(p, "Conv")) {
            const auto w = g.floats(g.node(p).input(1));
            if (!w || w->dims.size() != 4 || w->dims[2] != 1 || w->dims[3] != 1) return false;
        }
        v = g.node(p).input(0);
    }
    return false;
}

// x + x * s, with s a weight per channel (the neck's residual
// squeeze-and-excitation), is x * (1 + s): one pass over the feature map
// instead of two.
int residual_channel_weights(Graph& g) {
    int count = 0;
    for (int add = 0; add < g.size(); ++add) {
        if (!g.is(add, "Add") || g.node(add).input_size() != 2 || g.node(add).output_size() != 1) continue;
        for (int k = 0; k < 2; ++k) {
            const std::string x = g.node(add).input(1 - k);
            const int mul = g.producer(g.node(add).input(k));
            if (!g.is(mul, "Mul") || g.node(mul).input_size() != 2 || g.only_consumer(g.node(mul).output(0)) != add)
                continue;
            const pb::NodeProto& m = g.node(mul);
            const std::string weight = m.input(0) == x ? m.input(1) : m.input(1) == x ? m.input(0) : "";
            if (weight.empty() || weight == x || !is_channel_weight(g, weight)) continue;
            const std::string raised = g.fresh_value(weight + "_plus_one");
            pb::NodeProto& plus_one = g.node(mul);
            plus_one.set_op_type("Add");
            g.set_input(mul, 0, weight);
            g.set_input(mul, 1, g.add_constant(weight + "_one", {{1}, {1.0f}}));
            g.set_output(mul, 0, raised);
            g.node(add).set_op_type("Mul");
            g.set_input(add, 0, x);
            g.set_input(add, 1, raised);
            ++count;
            break;
        }
    }
    return count;
}

// HardSigmoid took its present form in opset 6.
constexpr int64_t MIN_OPSET = 6;

int64_t default_opset(const pb::ModelProto& model) {
    for (const auto& o : model.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
    return 0;
}

}  // namespace

std::optional<std::string> fuse_elementwise_chains(const std::string& model_bytes, RewriteCounts* counts) {
    pb::ModelProto model;
    if (!model.ParseFromString(model_bytes) || !model.has_graph()) return std::nullopt;
    RewriteCounts done;
    Graph g(*model.mutable_graph());
    if (!g.has_subgraphs() && default_opset(model) >= MIN_OPSET) {
        done.identities = remove_identities(g);
        done.conv_output_affines = fold_conv_output_affines(g);
        done.hard_swishes = fuse_hard_swishes(g);
        done.conv_input_affines = fold_conv_input_affines(g);
        done.upsampling_convolutions = upsampling_as_convolutions(g);
        done.activations_moved = activations_before_depth_to_space(g);
        done.upsamplings_merged = merge_upsamplings(g);
        done.residual_channel_weights = residual_channel_weights(g);
        g.finish();
    }
    if (counts) *counts = done;
    if (done.total() == 0) return model_bytes;
    return model.SerializeAsString();
}

}  // namespace tolvaro::ocr::ppocr
