#!/usr/bin/env node
// Writes small tokenizer folders that exercise the configuration options the
// real model files leave unused (Metaspace schemes, Digits, Whitespace,
// every Split behaviour, added-token stripping and single-word matching,
// unknown-token fusing, subword prefixes, more normalizers). Their goldens
// come from the reference library like those of the real files.
//
//   node tools/goldens/synthetic-tokenizers.js lib/tokenizers/tests/fixtures/synthetic
'use strict';

const fs = require('fs');
const path = require('path');

// GPT-2's printable form of each byte.
function byteAlphabet() {
  const forms = [];
  let next = 256;
  for (let b = 0; b < 256; ++b) {
    const printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    forms.push(String.fromCodePoint(printable ? b : next++));
  }
  return forms;
}

// A vocabulary of base symbols plus merges that build each word left to right.
function bpe(baseSymbols, words, options = {}) {
  const vocab = {};
  const add = (token) => {
    if (!(token in vocab)) vocab[token] = Object.keys(vocab).length;
  };
  for (const symbol of baseSymbols) add(symbol);
  const merges = [];
  const seen = new Set();
  const prefix = options.continuingSubwordPrefix || '';
  for (const word of words) {
    const chars = Array.from(word);
    let current = chars[0];
    for (let i = 1; i < chars.length; ++i) {
      const right = prefix + chars[i];
      add(right);
      const key = `${current} ${right}`;
      if (!seen.has(key)) {
        seen.add(key);
        merges.push(options.pairs ? [current, right] : key);
      }
      current = current + chars[i];
      add(current);
    }
  }
  return { vocab, merges };
}

function addedToken(id, content, options = {}) {
  return {
    id, content,
    single_word: options.singleWord || false,
    lstrip: options.lstrip || false,
    rstrip: options.rstrip || false,
    normalized: options.normalized || false,
    special: options.special || false,
  };
}

function withAddedTokens(model, tokens) {
  const added = [];
  for (const [content, options] of tokens) {
    if (!(content in model.vocab)) model.vocab[content] = Object.keys(model.vocab).length;
    added.push(addedToken(model.vocab[content], content, options));
  }
  return added;
}

const ascii = [];
for (let c = 0x20; c < 0x7f; ++c) ascii.push(String.fromCharCode(c));
const words = ['the', 'he', 'in', 'ing', 'and', 'hello', 'world', 'quick', 'brown', 'fox', 'over', 'lazy', 'dog',
  'is', 'it', 'at', 'on', 'er', 'es', 'an', 'or', 'to', 'you', 'how', 'are', 'ab', 'abab', 'aaaa', '12', '123'];

function sentencePieceStyle() {
  const bytes = Array.from({ length: 256 }, (_, b) => `<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`);
  const model = bpe(['<unk>', '<s>', '</s>', ...bytes, '▁', ...ascii.filter((c) => c !== ' ')],
    words.flatMap((w) => ['▁' + w, w]), { pairs: true });
  const added = withAddedTokens(model, [
    ['<unk>', { special: true }], ['<s>', { special: true }], ['</s>', { special: true }],
    ['[MASK]', { lstrip: true, rstrip: true, special: true }],
    ['<sep>', { singleWord: true }],
    ['hello', { normalized: true }],
  ]);
  return {
    tokenizer: {
      version: '1.0', truncation: null, padding: null, added_tokens: added,
      normalizer: { type: 'Sequence', normalizers: [{ type: 'NFKC' }, { type: 'Lowercase' }] },
      pre_tokenizer: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: true },
      post_processor: {
        type: 'TemplateProcessing',
        single: [{ SpecialToken: { id: '<s>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } },
          { SpecialToken: { id: '</s>', type_id: 0 } }],
        pair: [{ Sequence: { id: 'A', type_id: 0 } }, { Sequence: { id: 'B', type_id: 1 } }],
        special_tokens: {
          '<s>': { id: '<s>', ids: [model.vocab['<s>']], tokens: ['<s>'] },
          '</s>': { id: '</s>', ids: [model.vocab['</s>']], tokens: ['</s>'] },
        },
      },
      decoder: { type: 'Sequence', decoders: [
        { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: true },
        { type: 'ByteFallback' }, { type: 'Fuse' }] },
      model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null,
        end_of_word_suffix: null, fuse_unk: true, byte_fallback: true, ignore_merges: false, ...model },
    },
    config: { bos_token: { __type: 'AddedToken', content: '<s>' }, eos_token: '</s>', unk_token: '<unk>',
      clean_up_tokenization_spaces: false },
  };
}

function subwordPrefix() {
  const base = ['[UNK]', ...ascii.filter((c) => c !== ' ' && !/[0-9]/.test(c)), ...'0123456789'];
  const model = bpe([...base, ...base.map((c) => '##' + c)], words, { continuingSubwordPrefix: '##' });
  const added = withAddedTokens(model, [
    ['[CLS]', { special: true }], ['[SEP]', { special: true, rstrip: true }],
    ['mask', { singleWord: true, normalized: true }],
  ]);
  return {
    tokenizer: {
      version: '1.0', truncation: null, padding: null, added_tokens: added,
      normalizer: { type: 'Sequence', normalizers: [
        { type: 'Strip', strip_left: true, strip_right: true }, { type: 'Lowercase' }, { type: 'NFD' },
        { type: 'Replace', pattern: { Regex: '\\p{Mn}' }, content: '' }] },
      pre_tokenizer: { type: 'Sequence', pretokenizers: [
        { type: 'Whitespace' }, { type: 'Digits', individual_digits: true }] },
      post_processor: null,
      decoder: { type: 'Sequence', decoders: [
        { type: 'Replace', pattern: { String: '##' }, content: '' },
        { type: 'Strip', content: 'x', start: 2, stop: 0 }] },
      model: { type: 'BPE', dropout: null, unk_token: '[UNK]', continuing_subword_prefix: '##',
        end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, ignore_merges: true, ...model },
    },
    config: { unk_token: '[UNK]', clean_up_tokenization_spaces: true },
  };
}

function splitBehaviours() {
  const alphabet = byteAlphabet();
  const model = bpe(alphabet, words.flatMap((w) => ['Ġ' + w, w]));
  const added = withAddedTokens(model, [
    ['<eos>', { special: true }], ['<|tool|>', { special: true, lstrip: true }],
    ['END', { normalized: true, rstrip: true }],
  ]);
  return {
    tokenizer: {
      version: '1.0', truncation: null, padding: null, added_tokens: added,
      normalizer: { type: 'Sequence', normalizers: [
        { type: 'NFC' }, { type: 'Prepend', prepend: '>' },
        { type: 'Replace', pattern: { String: 'colour' }, content: 'color' }] },
      pre_tokenizer: { type: 'Sequence', pretokenizers: [
        { type: 'Split', pattern: { Regex: '\\s+' }, behavior: 'MergedWithPrevious', invert: false },
        { type: 'Split', pattern: { String: ',' }, behavior: 'MergedWithNext', invert: false },
        { type: 'Split', pattern: { Regex: '\\d' }, behavior: 'Contiguous', invert: false },
        { type: 'Split', pattern: { Regex: '[.!?]' }, behavior: 'Removed', invert: false },
        { type: 'Split', pattern: { Regex: '\\w+' }, behavior: 'Isolated', invert: true },
        { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: false }] },
      post_processor: { type: 'Sequence', processors: [
        { type: 'ByteLevel', add_prefix_space: true, trim_offsets: false, use_regex: true },
        { type: 'TemplateProcessing', single: [{ Sequence: { id: 'A', type_id: 0 } },
          { SpecialToken: { id: '<eos>', type_id: 0 } }], pair: [],
          special_tokens: { '<eos>': { id: '<eos>', ids: [model.vocab['<eos>']], tokens: ['<eos>'] } } }] },
      decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null,
        end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, ignore_merges: false, ...model },
    },
    config: { eos_token: '<eos>', clean_up_tokenization_spaces: false },
  };
}

function metaspaceAlways() {
  const model = bpe(['▁', ...ascii.filter((c) => c !== ' ' && c !== 'z' && c !== 'Q')],
    words.flatMap((w) => ['▁' + w, w]));
  return {
    tokenizer: {
      version: '1.0', truncation: null, padding: null, added_tokens: [],
      normalizer: null,
      pre_tokenizer: { type: 'Sequence', pretokenizers: [
        { type: 'WhitespaceSplit' }, { type: 'Digits', individual_digits: false },
        { type: 'Metaspace', replacement: '▁', add_prefix_space: true, split: false }] },
      post_processor: null,
      decoder: { type: 'Metaspace', replacement: '▁', add_prefix_space: true },
      model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null,
        end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, ...model },
    },
    config: {},
  };
}

function byteLevelWithPrefixSpace() {
  const alphabet = byteAlphabet();
  const model = bpe(alphabet, words.flatMap((w) => ['Ġ' + w, w]));
  const added = withAddedTokens(model, [
    ['<|endoftext|>', { special: true }], [' <mask>', { lstrip: true, normalized: true }],
  ]);
  return {
    tokenizer: {
      version: '1.0', truncation: null, padding: null, added_tokens: added,
      normalizer: { type: 'Lowercase' },
      pre_tokenizer: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      post_processor: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: '',
        end_of_word_suffix: '', fuse_unk: false, byte_fallback: false, ignore_merges: false, ...model },
    },
    config: { eos_token: '<|endoftext|>', clean_up_tokenization_spaces: true },
  };
}

const builders = {
  sentencepiece_style: sentencePieceStyle,
  subword_prefix: subwordPrefix,
  split_behaviours: splitBehaviours,
  metaspace_always: metaspaceAlways,
  byte_level_prefix_space: byteLevelWithPrefixSpace,
};

function main() {
  const [output] = process.argv.slice(2);
  if (!output) throw new Error('usage: synthetic-tokenizers.js <output dir>');
  for (const [name, build] of Object.entries(builders)) {
    const folder = path.join(output, name);
    fs.mkdirSync(folder, { recursive: true });
    const { tokenizer, config } = build();
    fs.writeFileSync(path.join(folder, 'tokenizer.json'), JSON.stringify(tokenizer) + '\n');
    fs.writeFileSync(path.join(folder, 'tokenizer_config.json'), JSON.stringify(config, null, 1) + '\n');
  }
}

module.exports = { names: Object.keys(builders) };
if (require.main === module) main();
