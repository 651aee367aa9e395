// The texts the tokenizer goldens cover. Shared by the golden generator and
// the encode benchmark.
'use strict';

const texts = [
  '',
  'Hello world',
  'Hello, world! How are you doing today?',
  "I'm sure they've said it's fine, isn't it? We'll see; you'd know.",
  "DON'T SHOUT. It'S mixed-Case 'Quotes' and \"double quotes\".",
  ' leading space',
  'trailing space ',
  '   three leading spaces and three trailing   ',
  'multiple    inner     spaces',
  'tab\tseparated\tvalues\t\tand  \t spaces beside tabs \t',
  'line one\nline two\n\nline four\r\nwindows line\r\n',
  '\n\n\n\nmany blank lines\n\n\n',
  ' \n \n\t\n',
  'Numbers: 1 12 123 1234 12345 3.14159 -42 1,000,000 0x1F 1e-10',
  'Unicode digits: ٠١٢٣٤٥ १२३४ ½ ² Ⅻ',
  'Café naïve résumé façade coöperate — “curly quotes” and ‘single’ … ellipsis',
  'Decomposed: Cafe\u0301 and precomposed: Café; ﬁ ligature; Å vs Å; ｆｕｌｌ ｗｉｄｔｈ',
  '中文文本测试：今天天气很好，我们去公园散步吧。',
  '日本語のテキスト：ひらがな、カタカナ、漢字が混ざっています。',
  '한국어 텍스트도 포함됩니다.',
  'النص العربي يكتب من اليمين إلى اليسار، وفيه أرقام ١٢٣.',
  'हिन्दी पाठ में मात्राएँ और संयुक्ताक्षर होते हैं: क्षत्रिय, ज्ञान।',
  'Русский текст с буквами Ё и ё, а также пунктуацией — «кавычки».',
  'Ελληνικά γράμματα: αβγδε ΑΒΓΔΕ ς σ Σ',
  'עברית משמאל לימין',
  'ไทยไม่มีช่องว่างระหว่างคำ',
  'def add(a, b):\n    """Return the sum."""\n    return a + b\n\nprint(add(2, 3))  # 5\n',
  'for (int i = 0; i < n; ++i) {\n\tsum += values[i] * 2;\n}\n',
  '<html><body class="main"><p>Hi &amp; bye</p></body></html>',
  'SELECT name, COUNT(*) FROM users WHERE id >= 10 GROUP BY name;',
  'https://example.com/path?query=1&other=two#frag user@example.org',
  '{"key": [1, 2, {"nested": null}], "flag": true}',
  'zero\u200Bwidth\u200Cnon\u200Djoiner\u2060word joiner',
  '\uFEFFtext after a byte order mark',
  'soft\u00ADhyphen and no\u00A0break space and em\u2003space and ideographic\u3000space',
  'NEL\u0085next line, LS\u2028line separator, PS\u2029paragraph, VT\u000Bvertical, FF\u000Cfeed',
  'Emoji: 😀 😂 🤖 🚀 ❤️ 👍🏽 👋🏿',
  'ZWJ families: 👨‍👩‍👧‍👦 👩🏽‍💻 🏳️‍🌈 and flags: 🇺🇸 🇯🇵 🇩🇪 🇧🇷',
  'Math symbols: ∑ ∫ √ ∞ ≠ ≤ ≥ ∂ ∇ ∈ ∉ ⊂ ⊆ and arrows → ← ↔ ⇒',
  'Control chars: \u0001\u0002\u0007 and DEL \u007F',
  'Private use: \uE000\uF8FF and astral: 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚𝟛 𐍈',
  'Special tokens as text: <|endoftext|> <|im_start|>user\nhi<|im_end|> <s> </s> <bos> <eos> <unk>',
  '<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>',
  '<start_of_turn>user\nHello<end_of_turn>\n<start_of_turn>model\n',
  '<｜begin▁of▁sentence｜>You are helpful.<｜User｜>Hi<｜Assistant｜>',
  'Near misses: <|endoftext| <|im_start <|endoftext|>|> <<s>> <s<s>>',
  '▁already▁has▁metaspace▁characters ▁ and Ġbyte Ċlevel Ġones',
  'Byte tokens written out: <0x41> <0xFF> <0x0A>',
  'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
  'ab'.repeat(300),
  'The quick brown fox jumps over the lazy dog. '.repeat(40),
  ' '.repeat(200) + 'x' + '\t'.repeat(50) + '\n'.repeat(30),
  '1234567890'.repeat(30),
  '🙂'.repeat(100),
  '字'.repeat(300),
  '!!!???...,,,;;;:::---___===+++***&&&^^^%%%$$$###@@@',
  "can't won't shouldn't y'all o'clock rock'n'roll 'tis",
  'CamelCaseIdentifiers and snake_case_names and kebab-case-words and SCREAMING_CASE',
  'Mixed scripts: English, 中文, العربية, हिन्दी, Русский, 日本語 in one line.',
  'Added tokens: a [MASK] b  [MASK]  c <sep> d<sep>e é<sep> <sep>, mask masked unmask Mask END  END,<|tool|> \t<|tool|>',
  'Hello HELLO hello hellos Ｈｅｌｌｏ colour colours <mask>x <mask> the<mask>',
  'Unknown letters: zzz QQQ zQz ü ß',
  'Digits 12 345 6789, commas,,and, more! What? Yes. Done...',
];

// A large text mixing every corpus entry, for throughput measurements.
function benchmarkCorpus(targetBytes) {
  const parts = [];
  let size = 0;
  for (let round = 0; size < targetBytes; ++round) {
    for (const text of texts) {
      if (text.length > 1000) continue;
      const piece = `${text} (${round})\n`;
      parts.push(piece);
      size += Buffer.byteLength(piece);
    }
  }
  return parts.join('');
}

module.exports = { texts, benchmarkCorpus };
