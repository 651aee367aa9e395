#!/usr/bin/python3
"""Golden chat renders for lib/tokenizers: each fixture model's chat template
over the conversations of render_templates.py, in the context transformers'
apply_chat_template builds (messages, tools, documents,
add_generation_prompt, the special tokens map, then the extra keyword
arguments), with the Jinja environment of render_templates.py.

    tokenizer_chat_goldens.py <tokenizer-fixtures-dir> <out.json>
"""
import json
import sys

import render_templates

MODELS = ["qwen3", "llama3", "llama3_1", "gemma3", "deepseek_v3"]
SPECIAL_TOKENS = ["bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"]


def special_tokens_map(config):
    tokens = {}
    for key in SPECIAL_TOKENS:
        value = config.get(key)
        if isinstance(value, dict):
            value = value.get("content")
        if value:
            tokens[key] = value
    additional = [t.get("content") if isinstance(t, dict) else t for t in config.get("additional_special_tokens") or []]
    if additional:
        tokens["additional_special_tokens"] = additional
    return tokens


def main(fixtures_dir, out_path):
    env = render_templates.make_environment()
    results = []
    for model in MODELS:
        with open(f"{fixtures_dir}/{model}/tokenizer_config.json", encoding="utf-8") as f:
            config = json.load(f)
        source = config["chat_template"]
        for conversation, (messages, extra) in render_templates.CONVERSATIONS.items():
            tools = extra.get("tools")
            additional = {k: v for k, v in extra.items() if k != "tools"}
            for add_generation_prompt in [True, False]:
                context = {
                    "messages": messages,
                    "tools": tools,
                    "documents": None,
                    "add_generation_prompt": add_generation_prompt,
                    **special_tokens_map(config),
                    **additional,
                }
                result = {
                    "model": model,
                    "conversation": conversation,
                    "messages": messages,
                    "tools": tools,
                    "additional": additional,
                    "add_generation_prompt": add_generation_prompt,
                }
                result.update(render_templates.render(env, source, context))
                results.append(result)
    render_templates.write(out_path, results)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
