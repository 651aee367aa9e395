#!/usr/bin/env node
// The reference side of the tokenizer benchmark: writes the mixed corpus to
// <corpus file>, then encodes its chunks with the Hugging Face tokenizers
// library (single thread) for each model and prints one JSON line per model:
// {"model", "seconds", "tokens"} (best of the timed passes).
//
//   reference_encode.js <fixtures dir> <corpus file> <corpus bytes> <model>...
'use strict';

const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');
const { benchmarkCorpus } = require('../../tools/goldens/tokenizer-corpus');

// Chunks of about 4 KiB cut at line ends, as prompts would be.
function chunksOf(corpus) {
  const chunks = [];
  let current = '';
  for (const line of corpus.split(/(?<=\n)/)) {
    current += line;
    if (Buffer.byteLength(current) >= 4096) {
      chunks.push(current);
      current = '';
    }
  }
  if (current) chunks.push(current);
  return chunks;
}

async function pass(tokenizer, chunks) {
  let tokens = 0;
  const start = process.hrtime.bigint();
  for (const chunk of chunks) {
    tokens += (await tokenizer.encode(chunk, null, { addSpecialTokens: false })).getLength();
  }
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, tokens };
}

async function main() {
  const [fixtures, corpusFile, corpusBytes, ...models] = process.argv.slice(2);
  const corpus = benchmarkCorpus(Number(corpusBytes));
  fs.writeFileSync(corpusFile, corpus);
  const chunks = chunksOf(corpus);
  for (const model of models) {
    const tokenizer = Tokenizer.fromFile(path.join(fixtures, model, 'tokenizer.json'));
    await pass(tokenizer, chunks);  // warm-up: fills the word cache
    let best = null;
    for (let i = 0; i < 3; ++i) {
      const result = await pass(tokenizer, chunks);
      if (!best || result.seconds < best.seconds) best = result;
    }
    console.log(JSON.stringify({ model, ...best }));
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
