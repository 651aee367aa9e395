#!/usr/bin/python3
"""Golden logits for the language-model runtime's tests.

Generates each tiny model with make-tiny-model, reads its safetensors files
directly (own header parser, MLX codes dequantized here), runs a plain
float64 forward pass in torch and writes the logits of a fixed subset of
token ids at every position of a fixed token sequence.

    tools/goldens/make_lm_goldens.py <make-tiny-model> <output folder>

Needs Debian's python3-torch and python3-numpy (scripts/setup --goldens).
"""

import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

# name: generator arguments. Each model is regenerated from these at test time.
MODELS = {
    "granite-f32": ["--arch", "granite", "--dtype", "f32"],
    "granite-bf16": ["--arch", "granite", "--dtype", "bf16"],
    "granite-q8": ["--arch", "granite", "--dtype", "q8", "--group-size", "64"],
    "granite-q4-sharded": ["--arch", "granite", "--dtype", "q4", "--group-size", "32", "--mixed-precision",
                           "--shards", "3"],
    "llama-f32-sharded": ["--arch", "llama", "--dtype", "f32", "--shards", "2"],
    "llama-bf16": ["--arch", "llama", "--dtype", "bf16"],
    "llama-q8": ["--arch", "llama", "--dtype", "q8", "--group-size", "32"],
    "llama-q4": ["--arch", "llama", "--dtype", "q4", "--group-size", "64", "--mixed-precision"],
    "mistral-q8": ["--arch", "mistral", "--dtype", "q8", "--group-size", "128"],
    "qwen2-bf16": ["--arch", "qwen2", "--dtype", "bf16"],
    "qwen3-q4": ["--arch", "qwen3", "--dtype", "q4", "--group-size", "32"],
}

POSITIONS = 80
CHECKED_IDS = list(range(0, 271, 9))  # every 9th id of the tokenizer's 271


def token_sequence(vocabulary):
    return [(position * 37 + 11) % vocabulary for position in range(POSITIONS)]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    length = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = body[begin:end]
        dtype = entry["dtype"]
        if dtype == "F32":
            array = np.frombuffer(raw, dtype="<f4").astype(np.float64)
        elif dtype == "F16":
            array = np.frombuffer(raw, dtype="<f2").astype(np.float64)
        elif dtype == "BF16":
            halves = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            array = halves.view(np.float32).astype(np.float64)
        elif dtype == "U32":
            array = np.frombuffer(raw, dtype="<u4")
        else:
            raise ValueError(f"{name}: unexpected dtype {dtype}")
        tensors[name] = array.reshape(entry["shape"])
    return tensors


def read_weights(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    files = ["model.safetensors"]
    if os.path.exists(index):
        with open(index) as f:
            files = sorted(set(json.load(f)["weight_map"].values()))
    tensors = {}
    for name in files:
        tensors.update(read_safetensors(os.path.join(folder, name)))
    return tensors


def quantization_for(config, module):
    quantization = config.get("quantization")
    if quantization is None:
        return None
    return quantization.get(module, quantization)


def matrix(tensors, config, module):
    weight = tensors[module + ".weight"]
    if module + ".scales" not in tensors:
        return torch.tensor(weight, dtype=torch.float64)
    spec = quantization_for(config, module)
    bits, group = spec["bits"], spec["group_size"]
    per_word = 32 // bits
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    codes = (weight[:, :, None] >> shifts) & ((1 << bits) - 1)
    codes = codes.reshape(weight.shape[0], -1).astype(np.float64)
    scales = np.repeat(tensors[module + ".scales"], group, axis=1)
    biases = np.repeat(tensors[module + ".biases"], group, axis=1)
    return torch.tensor(codes * scales + biases, dtype=torch.float64)


def vector(tensors, name):
    return torch.tensor(tensors[name], dtype=torch.float64)


def rms_norm(x, weight, eps):
    return x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps) * weight


def inverse_frequencies(config, head_dim):
    theta = config.get("rope_theta", 10000.0)
    frequencies = 1.0 / theta ** (torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim)
    scaling = config.get("rope_scaling")
    if scaling and scaling.get("rope_type", scaling.get("type")) == "llama3":
        factor = scaling["factor"]
        low, high = scaling["low_freq_factor"], scaling["high_freq_factor"]
        original = scaling["original_max_position_embeddings"]
        wavelength = 2 * math.pi / frequencies
        scaled = torch.where(wavelength > original / low, frequencies / factor, frequencies)
        smooth = (original / wavelength - low) / (high - low)
        smoothed = (1 - smooth) * scaled / factor + smooth * scaled
        medium = (wavelength >= original / high) & (wavelength <= original / low)
        frequencies = torch.where(medium, smoothed, scaled)
    return frequencies


def rotate(x, cos, sin):
    half = x.shape[-1] // 2
    first, second = x[..., :half], x[..., half:]
    return torch.cat([first * cos - second * sin, second * cos + first * sin], dim=-1)


def forward(folder, tokens):
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    tensors = read_weights(folder)
    granite = config["model_type"] == "granite"
    heads, kv_heads = config["num_attention_heads"], config["num_key_value_heads"]
    head_dim = config.get("head_dim", config["hidden_size"] // heads)
    eps = config["rms_norm_eps"]
    residual = config.get("residual_multiplier", 1.0) if granite else 1.0
    scale = config.get("attention_multiplier", 1 / math.sqrt(head_dim)) if granite else 1 / math.sqrt(head_dim)

    embedding = matrix(tensors, config, "model.embed_tokens")
    head = embedding if config["tie_word_embeddings"] else matrix(tensors, config, "lm_head")
    count = len(tokens)
    x = embedding[torch.tensor(tokens)] * (config.get("embedding_multiplier", 1.0) if granite else 1.0)
    angles = torch.arange(count, dtype=torch.float64)[:, None] * inverse_frequencies(config, head_dim)[None, :]
    cos, sin = torch.cos(angles)[:, None, :], torch.sin(angles)[:, None, :]
    mask = torch.full((count, count), float("-inf"), dtype=torch.float64).triu(1)

    for layer in range(config["num_hidden_layers"]):
        prefix = f"model.layers.{layer}."
        h = rms_norm(x, vector(tensors, prefix + "input_layernorm.weight"), eps)
        q = h @ matrix(tensors, config, prefix + "self_attn.q_proj").T
        k = h @ matrix(tensors, config, prefix + "self_attn.k_proj").T
        v = h @ matrix(tensors, config, prefix + "self_attn.v_proj").T
        if config["model_type"] == "qwen2":
            q = q + vector(tensors, prefix + "self_attn.q_proj.bias")
            k = k + vector(tensors, prefix + "self_attn.k_proj.bias")
            v = v + vector(tensors, prefix + "self_attn.v_proj.bias")
        q = q.view(count, heads, head_dim)
        k = k.view(count, kv_heads, head_dim)
        v = v.view(count, kv_heads, head_dim)
        if config["model_type"] == "qwen3":
            q = rms_norm(q, vector(tensors, prefix + "self_attn.q_norm.weight"), eps)
            k = rms_norm(k, vector(tensors, prefix + "self_attn.k_norm.weight"), eps)
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        k = k.repeat_interleave(heads // kv_heads, dim=1)
        v = v.repeat_interleave(heads // kv_heads, dim=1)
        scores = torch.einsum("qhd,khd->hqk", q, k) * scale + mask
        attended = torch.einsum("hqk,khd->qhd", torch.softmax(scores, dim=-1), v).reshape(count, heads * head_dim)
        x = x + residual * (attended @ matrix(tensors, config, prefix + "self_attn.o_proj").T)
        h = rms_norm(x, vector(tensors, prefix + "post_attention_layernorm.weight"), eps)
        gate = h @ matrix(tensors, config, prefix + "mlp.gate_proj").T
        up = h @ matrix(tensors, config, prefix + "mlp.up_proj").T
        x = x + residual * ((torch.nn.functional.silu(gate) * up) @ matrix(tensors, config, prefix + "mlp.down_proj").T)

    logits = rms_norm(x, vector(tensors, "model.norm.weight"), eps) @ head.T
    if granite:
        logits = logits / config.get("logits_scaling", 1.0)
    return logits, config["vocab_size"]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    generator, output = sys.argv[1], sys.argv[2]
    os.makedirs(output, exist_ok=True)
    for name, arguments in MODELS.items():
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([generator, folder, *arguments], check=True)
            with open(os.path.join(folder, "config.json")) as f:
                vocabulary = json.load(f)["vocab_size"]
            tokens = token_sequence(vocabulary)
            logits, _ = forward(folder, tokens)
        golden = {
            "generator_arguments": arguments,
            "tokens": tokens,
            "checked_ids": CHECKED_IDS,
            "logits": [[round(float(logits[p, i]), 7) for i in CHECKED_IDS] for p in range(len(tokens))],
            "argmax": [int(torch.argmax(logits[p])) for p in range(len(tokens))],
            "argmax_logit": [round(float(torch.max(logits[p])), 7) for p in range(len(tokens))],
        }
        with open(os.path.join(output, name + ".json"), "w") as f:
            json.dump(golden, f, separators=(",", ":"))
            f.write("\n")
        print(f"{name}: logits range {float(logits.min()):.3f} .. {float(logits.max()):.3f}")


if __name__ == "__main__":
    main()
