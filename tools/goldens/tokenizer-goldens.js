#!/usr/bin/env node
// Writes the tokenizer goldens: for every corpus text, the ids and decodes
// that the Hugging Face tokenizers library (its Rust core, through the
// @anush008/tokenizers bindings) produces for each fixture model, with the
// decode clean-up that transformers applies on top.
//
//   npm install --prefix tools/goldens
//   node tools/goldens/tokenizer-goldens.js <fixtures dir> <synthetic fixtures dir> <output dir>
'use strict';

const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');
const { texts } = require('./tokenizer-corpus');
const synthetic = require('./synthetic-tokenizers');

const realModels = ['qwen3', 'llama3', 'llama3_1', 'gemma3', 'llama2', 'deepseek_v3'];

// transformers' PreTrainedTokenizerBase.clean_up_tokenization.
function cleanUp(text) {
  return text.split(' .').join('.').split(' ?').join('?').split(' !').join('!').split(' ,').join(',')
    .split(" ' ").join("'").split(" n't").join("n't").split(" 'm").join("'m").split(" 's").join("'s")
    .split(" 've").join("'ve").split(" 're").join("'re");
}

async function main() {
  const [fixtures, syntheticFixtures, output] = process.argv.slice(2);
  if (!fixtures || !syntheticFixtures || !output) {
    throw new Error('usage: tokenizer-goldens.js <fixtures dir> <synthetic fixtures dir> <output dir>');
  }
  fs.mkdirSync(output, { recursive: true });
  const models = [...realModels.map((name) => [name, fixtures]), ...synthetic.names.map((name) => [name, syntheticFixtures])];
  for (const [model, root] of models) {
    const folder = path.join(root, model);
    const tokenizer = Tokenizer.fromFile(path.join(folder, 'tokenizer.json'));
    const config = JSON.parse(fs.readFileSync(path.join(folder, 'tokenizer_config.json'), 'utf8'));
    const clean = config.clean_up_tokenization_spaces === true;
    const finish = (text) => (clean ? cleanUp(text) : text);
    const cases = [];
    for (const text of texts) {
      const withSpecial = (await tokenizer.encode(text, null, { addSpecialTokens: true })).getIds();
      const withoutSpecial = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
      cases.push({
        text,
        ids: withSpecial,
        idsWithoutSpecial: withoutSpecial,
        decoded: finish(await tokenizer.decode(withSpecial, false)),
        decodedSkippingSpecial: finish(await tokenizer.decode(withSpecial, true)),
        // A cut through the middle of multi-byte characters and words.
        decodedTail: finish(await tokenizer.decode(withoutSpecial.slice(1), false)),
      });
    }
    const file = path.join(output, `${model}.json`);
    fs.writeFileSync(file, JSON.stringify({ model, library: 'tokenizers 0.22 (@anush008/tokenizers 0.6.0)', cases }, null, 1) + '\n');
    console.log(`${file}: ${cases.length} cases`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
