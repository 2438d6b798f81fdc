// The load-time rewrite must compute what the model computed: every case runs
// the model before and after it through ONNX Runtime and compares outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <onnxruntime_cxx_api.h>

#include "ocr/ppocr/graph_rewrite.hpp"
#include "ocr/ppocr/ppocr_engine.hpp"
#include "onnx_model.pb.h"
#include "startup/runtime_paths.hpp"
#include "support/test_process.hpp"

namespace tolvaro::ocr::ppocr {
namespace {

namespace pb = tolvaro::ocr::onnx;

// ONNX's own number for 32-bit float tensors; the protobuf setters below take it as a plain
// integer.
constexpr int FLOAT = 1;
constexpr int ATTR_FLOAT = 1, ATTR_INT = 2, ATTR_INTS = 7;

// The fixed seed makes a case repeat its weights and inputs from run to run, so a failure can be
// reproduced. Values lie from low up to, but not including, high.
std::vector<float> random_values(std::size_t n, float low, float high, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Builds a small ONNX graph by appending nodes. The helpers return the name of the tensor they
// make, and that name is the input of the next call. ONNX wants nodes sorted so that a tensor is
// made before it is read; nested calls keep this, because arguments are built before the outer
// node is appended.
class ModelBuilder {
public:
    // hard_swish needs opset 11 or later to run, since that is where Clip began to take its bounds
    // as inputs. A lower version suits a model that is rewritten but not run.
    explicit ModelBuilder(int64_t opset_version = 11) {
        _model.set_ir_version(8);
        auto* opset = _model.add_opset_import();
        opset->set_domain("");
        opset->set_version(opset_version);
        _model.mutable_graph()->set_name("test");
    }

    // The name is fixed, so a model can have one input.
    std::string input(const std::vector<int64_t>& dims) {
        auto* v = _model.mutable_graph()->add_input();
        v->set_name("X");
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(FLOAT);
        for (const int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
        return "X";
    }

    // The shape is left for ONNX Runtime to infer. Several outputs may be added; run() joins their
    // values in the order of these calls.
    void output(const std::string& name) {
        auto* v = _model.mutable_graph()->add_output();
        v->set_name(name);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(FLOAT);
    }

    // Exported models hold their constants as Constant nodes; initializers are covered too.
    std::string constant(const std::vector<int64_t>& dims, const std::vector<float>& values, bool as_node = true) {
        // The counter is shared with add(), and the prefixes k and v keep constants apart from
        // node results.
        const std::string name = "k" + std::to_string(++_count);
        pb::TensorProto t;
        t.set_data_type(FLOAT);
        // Empty dims give a rank-0 scalar. The product of the dims must equal the number of
        // values.
        for (const int64_t d : dims) t.add_dims(d);
        t.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
        if (as_node) {
            auto* n = _model.mutable_graph()->add_node();
            n->set_op_type("Constant");
            n->add_output(name);
            auto* a = n->add_attribute();
            a->set_name("value");
            // 4 is ONNX's attribute type for a tensor, which must agree with the field filled
            // next.
            a->set_type(4);
            *a->mutable_t() = t;
        } else {
            // An initializer is found by the tensor's own name, while a Constant node's value is
            // found by the node's output name.
            t.set_name(name);
            *_model.mutable_graph()->add_initializer() = t;
        }
        return name;
    }
    // Rank 0 here and shape {1} in scalar1 broadcast alike, but a rewrite that looks for
    // single-value constants has to recognise both forms.
    std::string scalar(float v) { return constant({}, {v}); }
    std::string scalar1(float v) { return constant({1}, {v}); }

    // Returns the node itself so that the caller can still attach attributes; op() is the short
    // form for nodes that need none.
    pb::NodeProto& add(const std::string& op, const std::vector<std::string>& inputs) {
        auto* n = _model.mutable_graph()->add_node();
        n->set_op_type(op);
        n->set_name(op + std::to_string(++_count));
        for (const auto& i : inputs) n->add_input(i);
        n->add_output("v" + std::to_string(_count));
        return *n;
    }
    std::string op(const std::string& op, const std::vector<std::string>& inputs) {
        return add(op, inputs).output(0);
    }

    // Conv with random weights [out, in/group, k, k], optional bias, padding k/2.
    std::string conv(const std::string& x, int in, int out, int k, int group, bool bias) {
        // The seed is the counter before constant() raises it, so convolutions in one model get
        // different weights. in must be divisible by group: 4 channels in 4 groups give weights
        // [4, 1, 3, 3], a depthwise convolution.
        const auto w = constant({out, in / group, k, k},
                                random_values(static_cast<std::size_t>(out * (in / group) * k * k), -1, 1, _count));
        std::vector<std::string> inputs{x, w};
        if (bias) inputs.push_back(constant({out}, random_values(static_cast<std::size_t>(out), -1, 1, _count + 7)));
        auto& n = add("Conv", inputs);
        ints(n, "kernel_shape", {k, k});
        // For odd k and stride 1 this keeps height and width: k = 3 pads by 1 and 6x6 stays 6x6,
        // while k = 1 pads nothing. Whether there is padding decides how a shift before the
        // convolution can be folded.
        ints(n, "pads", {k / 2, k / 2, k / 2, k / 2});
        auto* g = n.add_attribute();
        g->set_name("group");
        g->set_type(ATTR_INT);
        g->set_i(group);
        return n.output(0);
    }

    // ConvTranspose with random weights [in, out, k, k] and the given stride, no bias.
    std::string conv_transpose(const std::string& x, int in, int out, int k, int stride) {
        // The channel order is the reverse of Conv's. A side grows to (n - 1) * stride + k, so k =
        // 2 with stride 2 turns 6 into 12 without overlap, and k = 3 gives 13 with neighbouring
        // patches overlapping.
        const auto w = constant({in, out, k, k},
                                random_values(static_cast<std::size_t>(in * out * k * k), -1, 1, _count));
        auto& n = add("ConvTranspose", {x, w});
        ints(n, "kernel_shape", {k, k});
        ints(n, "strides", {stride, stride});
        return n.output(0);
    }

    std::string batch_norm(const std::string& x, int channels) {
        // The inputs are scale, bias, mean and variance in ONNX's order. Variance starts at 0.2,
        // so the division by its square root stays well conditioned.
        const auto n = static_cast<std::size_t>(channels);
        return op("BatchNormalization",
                  {x, constant({channels}, random_values(n, 0.5f, 1.5f, _count)),
                   constant({channels}, random_values(n, -1, 1, _count + 1)),
                   constant({channels}, random_values(n, -1, 1, _count + 2)),
                   constant({channels}, random_values(n, 0.2f, 2, _count + 3))});
    }

    // x * clip(x + 3, 0, 6) / 6, with the product first or the division first.
    std::string hard_swish(const std::string& x, bool divide_first = false, float three = 3) {
        // For x = 1 this gives 1 * 4 / 6, about 0.67; below -3 the result is 0 and above 3 it is
        // x. Any other value for three yields a near miss that must not be taken for a hard swish.
        const std::string clipped = op("Clip", {op("Add", {x, scalar(three)}), scalar(0), scalar(6)});
        if (divide_first) return op("Mul", {x, op("Div", {clipped, scalar(6)})});
        return op("Div", {op("Mul", {x, clipped}), scalar(6)});
    }

    static void ints(pb::NodeProto& n, const char* name, const std::vector<int64_t>& values) {
        auto* a = n.add_attribute();
        a->set_name(name);
        a->set_type(ATTR_INTS);
        for (const int64_t v : values) a->add_ints(v);
    }

    std::string bytes() const { return _model.SerializeAsString(); }

private:
    pb::ModelProto _model;
    // Feeds both names and random seeds, so adding a call to a model also changes the weights of
    // the convolutions built after it.
    int _count = 0;
};

Ort::Env& env() {
    // One environment serves all sessions; it is created at the first run and outlives them.
    static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "graph-rewrite-test");
    return e;
}

// Every output of the model on `input`, flattened one after another.
std::vector<float> run(const std::string& model, const std::vector<int64_t>& shape, std::vector<float> input,
                       GraphOptimizationLevel level = ORT_DISABLE_ALL) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    // At the default level ONNX Runtime leaves the graph as given, so a difference between two
    // runs comes from the rewrite and not from its own fusions.
    options.SetGraphOptimizationLevel(level);
    Ort::Session session(env(), model.data(), model.size(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    const auto in_name = session.GetInputNameAllocated(0, allocator);
    std::vector<Ort::AllocatedStringPtr> out_names;
    std::vector<const char*> outs;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
        // The owning pointers must be kept until Run returns, because outs holds bare pointers to
        // the same strings. Growth of the vector moves the owners, not the characters.
        out_names.push_back(session.GetOutputNameAllocated(i, allocator));
        outs.push_back(out_names.back().get());
    }
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps the vector's memory without copying it, so input has to stay alive and
    // unresized until Run is done.
    Ort::Value value = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in = in_name.get();
    auto results = session.Run(Ort::RunOptions{nullptr}, &in, &value, 1, outs.data(), outs.size());
    std::vector<float> flat;
    for (auto& r : results) {
        const float* p = r.GetTensorData<float>();
        flat.insert(flat.end(), p, p + r.GetTensorTypeAndShapeInfo().GetElementCount());
    }
    return flat;
}

// The largest absolute difference between two flattened outputs, with the rewritten model's output
// passed as b. Differing sizes fail the test, yet the common part is still compared.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // A NaN would slip through std::max, since comparisons with it are false; returning
        // infinity makes any tolerance fail.
        if (!std::isfinite(b[i])) return INFINITY;
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// Types that do not occur have no key, hence count() where absence is expected and at() where a
// missing type should be an error.
std::map<std::string, int> op_counts(const std::string& bytes) {
    pb::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    std::map<std::string, int> counts;
    for (const auto& n : m.graph().node()) ++counts[n.op_type()];
    return counts;
}

// One image of 4 channels and 6x6 pixels, 144 values, which the random inputs below must match.
const std::vector<int64_t> SHAPE{1, 4, 6, 6};

TEST(GraphRewrite, NetworkBlockBecomesFewerOperationsWithTheSameOutput) {
    // A depthwise and a pointwise convolution with affine blocks and hard
    // swishes around them, as the PP-OCR backbones have, then a swish.
    ModelBuilder b;
    const std::string x = b.input(SHAPE);
    std::string t = b.conv(x, 4, 4, 3, 4, true);
    // Scale and shift after a convolution fold into it exactly: 0.9 * (Wx + b) + 0.3 is a
    // convolution with weights 0.9W and bias 0.9b + 0.3.
    t = b.op("Add", {b.op("Mul", {b.scalar1(0.9f), t}), b.scalar1(0.3f)});
    t = b.hard_swish(t);
    // Before an unpadded 1x1 convolution the shift is a constant per output channel, -0.4 times
    // the sum of its weights, so it can move into the bias.
    t = b.op("Add", {b.op("Mul", {b.scalar1(0.7f), t}), b.scalar1(-0.4f)});
    t = b.conv(t, 4, 8, 1, 1, false);
    t = b.op("Add", {b.op("Mul", {t, b.scalar1(1.1f)}), b.scalar1(-0.2f)});
    t = b.hard_swish(t, true);
    // The next convolution pads with zeros, and these are not shifted by 0.25. Moving the shift
    // into its bias would give wrong values along the border.
    t = b.op("Add", {b.op("Mul", {t, b.scalar1(0.5f)}), b.scalar1(0.25f)});
    t = b.conv(t, 8, 8, 3, 8, true);
    // A swish, x * sigmoid(1 * x); the multiplication by one is the single identity counted below.
    t = b.op("Mul", {t, b.op("Sigmoid", {b.op("Mul", {t, b.scalar(1.0f)})})});
    b.output(t);

    RewriteCounts counts;
    const auto fused = fuse_elementwise_chains(b.bytes(), &counts);
    ASSERT_TRUE(fused);
    EXPECT_EQ(counts.conv_output_affines, 2);
    EXPECT_EQ(counts.hard_swishes, 2);
    EXPECT_EQ(counts.conv_input_affines, 2);
    EXPECT_EQ(counts.identities, 1);

    const auto before = op_counts(b.bytes());
    auto after = op_counts(*fused);
    EXPECT_EQ(after.count("Clip"), 0u);
    EXPECT_EQ(after.count("Div"), 0u);
    // clip(x + 3, 0, 6) / 6 equals clip(x / 6 + 0.5, 0, 1), which one HardSigmoid computes; at x =
    // 1 both give 4 / 6.
    EXPECT_EQ(after["HardSigmoid"], 2);
    // Left: the two hard-swish products and the swish product; the affine map
    // before the padded convolution is a per-channel convolution of its own.
    EXPECT_EQ(after["Mul"], 3);
    // Indexing adds a zero entry for a type that is gone, so this works on the non-const map.
    EXPECT_EQ(after["Add"], 0);
    EXPECT_EQ(after["Conv"], 4);
    EXPECT_LT(after["Constant"], before.at("Constant"));  // folded constants are dropped

    const auto input = random_values(4 * 6 * 6, -4, 4, 1);
    // Folding constants changes the order of rounding, so the outputs agree closely but not bit
    // for bit.
    EXPECT_LT(max_difference(run(b.bytes(), SHAPE, input), run(*fused, SHAPE, input)), 1e-4f);
}

TEST(GraphRewrite, DetectorHeadUpsamplesWithoutTransposedConvolutions) {
    // The DB head's tail: two 2x2 stride-2 transposed convolutions, each with
    // a bias Add, the first with batch norm and ReLU, the last with a sigmoid.
    ModelBuilder b;
    const std::string x = b.input(SHAPE);
    std::string t = b.conv_transpose(x, 4, 3, 2, 2);
    // The shape {1, 3, 1, 1} lines the values up with the channels; a plain {3} would broadcast
    // along the width.
    t = b.op("Add", {t, b.constant({1, 3, 1, 1}, {0.1f, -0.2f, 0.3f})});
    t = b.op("Relu", {b.batch_norm(t, 3)});
    t = b.conv_transpose(t, 3, 1, 2, 2);
    t = b.op("Sigmoid", {b.op("Add", {t, b.constant({1}, {-0.05f}, false)})});
    b.output(t);

    RewriteCounts counts;
    const auto fused = fuse_elementwise_chains(b.bytes(), &counts);
    ASSERT_TRUE(fused);
    EXPECT_EQ(counts.upsampling_convolutions, 2);
    // ReLU and sigmoid work on single values, so they give the same result before or after pixels
    // are rearranged, and earlier they can sit next to the convolution.
    EXPECT_EQ(counts.activations_moved, 2);
    EXPECT_EQ(counts.upsamplings_merged, 1);
    const auto after = op_counts(*fused);
    EXPECT_EQ(after.count("ConvTranspose"), 0u);
    EXPECT_EQ(after.count("BatchNormalization"), 0u);
    EXPECT_EQ(after.count("Add"), 0u);
    EXPECT_EQ(after.at("Conv"), 2);
    // Both doublings end in one rearrangement, taking each side from 6 to 24.
    EXPECT_EQ(after.at("DepthToSpace"), 1);

    const auto input = random_values(4 * 6 * 6, -2, 2, 5);
    const auto expected = run(b.bytes(), SHAPE, input);
    ASSERT_EQ(expected.size(), 24u * 24u);
    // The rewritten graph must also survive ONNX Runtime's own optimiser, which gets other
    // patterns to match than in the original.
    for (const auto level : {ORT_DISABLE_ALL, ORT_ENABLE_ALL})
        EXPECT_LT(max_difference(expected, run(*fused, SHAPE, input, level)), 1e-5f);
}

TEST(GraphRewrite, EdgeCasesKeepTheOutputAndUnprovableChainsStay) {
    struct Case {
        const char* name;
        std::function<void(ModelBuilder&, const std::string& x)> build;
        // Compared with the sum over all kinds of rewrite. A model with nothing to rewrite still
        // yields bytes, with a total of 0.
        int expected_rewrites;
    };
    const std::vector<Case> cases{
        {"convolution output also leaves the graph",
         [](ModelBuilder& b, const std::string& x) {
             // Folding the factor 2 into the weights would also double c, which is an output in
             // its own right.
             const std::string c = b.conv(x, 4, 4, 3, 1, true);
             b.output(c);
             b.output(b.op("Mul", {c, b.scalar1(2)}));
         },
         0},
        {"per-channel scale",
         [](ModelBuilder& b, const std::string& x) {
             // Four different factors are not a single-value scale, so this one stays.
             b.output(b.op("Mul", {b.conv(x, 4, 4, 1, 1, true), b.constant({1, 4, 1, 1}, {1, 2, 3, 4})}));
         },
         0},
        {"zero scale and a shift before a padded convolution",
         [](ModelBuilder& b, const std::string& x) {
             // The map gives 1 everywhere, but the padding stays 0: a corner of the 3x3 window
             // sees four ones and five zeros. Any rewrite that divides by the scale would fail
             // here.
             b.output(b.conv(b.op("Add", {b.op("Mul", {x, b.scalar1(0)}), b.scalar1(1)}), 4, 4, 3, 4, true));
         },
         1},
        {"shift before a padded grouped convolution",
         [](ModelBuilder& b, const std::string& x) {
             // With no Mul the scale is 1. Two groups of two channels lie between the depthwise
             // and the full convolution.
             b.output(b.conv(b.op("Add", {x, b.scalar1(0.5f)}), 4, 4, 3, 2, true));
         },
         1},
        {"affine map read by two convolutions",
         [](ModelBuilder& b, const std::string& x) {
             // The map counts once although a padded and an unpadded convolution both read it, and
             // both outputs must stay right.
             const std::string t = b.op("Add", {b.op("Mul", {b.scalar1(0.8f), x}), b.scalar1(-0.3f)});
             b.output(b.conv(t, 4, 4, 3, 4, true));
             b.output(b.conv(t, 4, 8, 1, 1, true));
         },
         1},
        {"clip of x + 2 is no hard swish",
         [](ModelBuilder& b, const std::string& x) { b.output(b.hard_swish(x, false, 2)); }, 0},
        {"clipped value times another tensor",
         [](ModelBuilder& b, const std::string& x) {
             // The clipped value multiplies ReLU(x), not x. At x = -1 this gives 0, where a hard
             // swish gives -1 * 2 / 6, so matching on the operators alone would be wrong.
             const std::string clipped = b.op("Clip", {b.op("Add", {x, b.scalar(3)}), b.scalar(0), b.scalar(6)});
             b.output(b.op("Div", {b.op("Mul", {b.op("Relu", {x}), clipped}), b.scalar(6)}));
         },
         0},
        {"multiplication by one that is a graph output",
         [](ModelBuilder& b, const std::string& x) { b.output(b.op("Mul", {x, b.scalar(1)})); }, 0},
        {"transposed convolution with a 3x3 kernel, stride 2",
         [](ModelBuilder& b, const std::string& x) { b.output(b.conv_transpose(x, 4, 2, 3, 2)); }, 0},
        {"upsampled value read twice: the activation stays after it",
         [](ModelBuilder& b, const std::string& x) {
             // The one rewrite is the transposed convolution. Moving the ReLU ahead of the
             // rearrangement would change the second output, which needs the values before
             // activation.
             const std::string up = b.conv_transpose(x, 4, 2, 2, 2);
             b.output(b.op("Relu", {up}));
             b.output(up);
         },
         1},
        {"x plus x times its squeeze-and-excitation weights",
         [](ModelBuilder& b, const std::string& x) {
             const std::string pooled = b.op("GlobalAveragePool", {x});
             const std::string weights =
                 b.op("HardSigmoid", {b.conv(b.op("Relu", {b.conv(pooled, 4, 2, 1, 1, true)}), 2, 4, 1, 1, true)});
             // x + w * x equals (w + 1) * x, and w has one value per channel after pooling, so the
             // addition shrinks from 144 values to 4. With w = 0.25 and x = 2 both forms give 2.5.
             b.output(b.op("Add", {x, b.op("Mul", {weights, x})}));
         },
         1},
        {"x plus x times another full map",
         [](ModelBuilder& b, const std::string& x) {
             // Here the factor is as large as x itself, so adding one to it would save nothing
             // over adding x.
             b.output(b.op("Add", {b.op("Mul", {x, b.op("Sigmoid", {b.conv(x, 4, 4, 3, 1, true)})}), x}));
         },
         0},
        {"weights shared by two convolutions, one of them scaled",
         [](ModelBuilder& b, const std::string& x) {
             // The factor 3 has to go into a copy of the weights; scaling them in place would
             // triple the second output too.
             const std::string w = b.constant({4, 4, 1, 1}, random_values(16, -1, 1, 3), false);
             b.output(b.op("Mul", {b.op("Conv", {x, w}), b.scalar1(3)}));
             b.output(b.op("Conv", {x, w}));
         },
         1},
    };
    const auto input = random_values(4 * 6 * 6, -4, 4, 2);
    for (const auto& c : cases) {
        ModelBuilder b;
        c.build(b, b.input(SHAPE));
        RewriteCounts counts;
        const auto fused = fuse_elementwise_chains(b.bytes(), &counts);
        ASSERT_TRUE(fused) << c.name;
        // The count shows that the intended rewrite happened or was withheld, and the comparison
        // after it that the result is right; neither check covers the other.
        EXPECT_EQ(counts.total(), c.expected_rewrites) << c.name;
        EXPECT_LT(max_difference(run(b.bytes(), SHAPE, input), run(*fused, SHAPE, input)), 1e-4f) << c.name;
    }
}

TEST(GraphRewrite, BytesThatAreNoModelAreRefusedAndOldOpsetsKept) {
    EXPECT_FALSE(fuse_elementwise_chains("not a model"));
    EXPECT_FALSE(fuse_elementwise_chains(std::string("\x0a\xff\xff\xff\x0f", 5)));

    // Before opset 6 HardSigmoid meant something else; such a model comes back as it was.
    ModelBuilder old(5);
    // This model is only rewritten, not run, as its Clip form does not exist in opset 5.
    old.output(old.hard_swish(old.input(SHAPE)));
    RewriteCounts counts;
    const auto same = fuse_elementwise_chains(old.bytes(), &counts);
    ASSERT_TRUE(same);
    EXPECT_EQ(counts.total(), 0);
    // Equal bytes, not just equal outputs: the model is passed through untouched.
    EXPECT_EQ(*same, old.bytes());
}

TEST(GraphRewrite, ShippedModelsKeepTheirOutputs) {
    const auto settings = PpOcrSettings::from_app_root(runtime_paths::app_root());
    struct Model {
        std::string path;
        std::vector<int64_t> shape;
    };
    for (const auto& m : {Model{settings.det_model_path, {1, 3, 96, 320}}, Model{settings.rec_model_path, {1, 3, 48, 320}}}) {
        const std::string original = testing::read_file(m.path);
        ASSERT_FALSE(original.empty()) << m.path;
        RewriteCounts counts;
        const auto fused = fuse_elementwise_chains(original, &counts);
        ASSERT_TRUE(fused) << m.path;
        // Without these lower bounds a rewrite that matched nothing would pass, because an
        // unchanged model agrees with itself.
        EXPECT_GT(counts.hard_swishes, 20) << m.path;
        EXPECT_GT(counts.conv_output_affines, 20) << m.path;
        EXPECT_EQ(op_counts(*fused).count("Clip"), 0u) << m.path;
        const auto input = random_values(static_cast<std::size_t>(3 * m.shape[2] * m.shape[3]), -1, 1, 4);
        // Both sides run fully optimised, so the rewrite is compared with ONNX Runtime's own
        // fusions. The limit is looser than for the small graphs, as rounding adds up over many
        // layers.
        const auto expected = run(original, m.shape, input, ORT_ENABLE_ALL);
        EXPECT_LT(max_difference(expected, run(*fused, m.shape, input, ORT_ENABLE_ALL)), 1e-3f) << m.path;
    }
}

}  // namespace
}  // namespace tolvaro::ocr::ppocr
