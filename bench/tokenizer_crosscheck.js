'use strict';
// Cross-checks the engine's tokenizer against the npm `tokenizers` package
// (installed in bench/ only): the token ids of a table of texts, under
// several tokenizer descriptions of the BERT family (lower-casing on and
// off, accents kept, truncation and padding, a Split pre-tokenizer). The
// descriptions are the seeded generator's, with every character of the
// table (raw, lower-cased and decomposed) added to the vocabulary as a
// word and as a "##" continuation, so that a difference in normalising
// shows up as different ids rather than two unknown tokens.
//   node bench/tokenizer_crosscheck.js
// Not part of `npm test`: it needs the peer package.
const path = require('node:path');

let peer;
try {
  peer = require('tokenizers');
} catch {
  console.log('tokenizer cross-check: the npm package `tokenizers` is not installed in bench/ (npm run bench installs it); skipped');
  process.exit(0);
}
const probes = require(path.join(__dirname, '..', 'build', 'tavrin_test.node'));

const texts = [
  'Hello, World!', 'The quick brown fox jumps over the lazy dog.', "don't stop-believing e-mail",
  'unaffable tokenizers', 'Café naïve Ångström façade', 'CAFÉ NAÏVE', 'İstanbul', 'ΟΔΟΣ Σ σίσυφος',
  'Straße', 'ǅungla', '中文字符 and 日本語のテキスト', '한국어 텍스트', '𠀀 U+20000 and 𫠠 U+2B820',
  'tab\there\nnew line\r\nreturn', 'ideographic\u3000space and no\u00a0break',
  'line\u2028separator and next\u0085line', 'vertical\u000btab form\u000cfeed',
  'zero\u200bwidth and \ufeffbom and soft\u00adhyphen', 'control\u0001char\u007fdel',
  '[MASK] is special, [mask] is not', '[CLS] [SEP] [PAD] inside text', 'emoji 😀🎉 and ©®™',
  '$5.00 ₹100 €3 £2 ¥1', '¿Qué? ¡Sí! «quotes» „more“', 'em—dash en–dash … ellipsis',
  'math: 1+1=2 < 3 > 0 ^ ~ | \\ ` _', 'Ünïcödé ÀÉÎÕÜ àéîõü', 'x'.repeat(101) + ' long word',
  'numbers 12345 and 3.14159', '', '   ', 'a', 'Ⅻ roman ½ fractions ² superscripts',
  'ﬁ ligature ﬀ', 'Ｆｕｌｌｗｉｄｔｈ　ｔｅｘｔ', 'arabic العربية hebrew עברית', 'thai ภาษาไทย',
  'devanagari हिन्दी', 'combining e\u0301 and a\u0308', '\ud83d\ude00 surrogate pair',
];

function widenVocabulary(json) {
  const doc = JSON.parse(json);
  const vocab = doc.model.vocab;
  let next = Math.max(...Object.values(vocab)) + 1;
  const add = (token) => {
    if (!(token in vocab)) vocab[token] = next++;
  };
  for (const text of texts) {
    for (const form of [text, text.toLowerCase(), text.normalize('NFD'), text.toLowerCase().normalize('NFD')]) {
      for (const ch of form) {
        add(ch);
        add(`##${ch}`);
      }
    }
  }
  return doc;
}

const base = widenVocabulary(probes.generateEmbeddingModel({}).tokenizer);
const variant = (change) => {
  const doc = structuredClone(base);
  change(doc);
  return JSON.stringify(doc);
};
const descriptions = {
  'lower-casing': variant(() => {}),
  'cased': variant((d) => { d.normalizer.lowercase = false; }),
  'lower-casing, accents kept': variant((d) => { d.normalizer.strip_accents = false; }),
  'no CJK spacing, no cleaning': variant((d) => {
    d.normalizer.handle_chinese_chars = false;
    d.normalizer.clean_text = false;
  }),
  'truncation 8 and padding': variant((d) => {
    d.truncation = { direction: 'Right', max_length: 8, strategy: 'LongestFirst', stride: 0 };
    d.padding = { strategy: 'BatchLongest', direction: 'Right', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 0, pad_token: '[PAD]' };
  }),
  'Split digits, then BERT': variant((d) => {
    d.pre_tokenizer = {
      type: 'Sequence',
      pretokenizers: [
        { type: 'Split', pattern: { Regex: '\\d+' }, behavior: 'Isolated', invert: false },
        { type: 'BertPreTokenizer' },
      ],
    };
  }),
};

async function main() {
  let passed = 0;
  let failed = 0;
  for (const [name, json] of Object.entries(descriptions)) {
    const theirs = peer.Tokenizer.fromString(json);
    const padded = name.includes('padding');
    const ours = probes.embeddingTokenize(json, texts);
    const reference = padded
      ? (await theirs.encodeBatch(texts)).map((e) => e.getIds())
      : await Promise.all(texts.map(async (t) => (await theirs.encode(t)).getIds()));
    for (let i = 0; i < texts.length; i++) {
      const a = ours[i].join(',');
      const b = Array.from(reference[i]).join(',');
      if (a === b) {
        passed++;
        continue;
      }
      failed++;
      console.log(`MISMATCH [${name}] ${JSON.stringify(texts[i])}\n  ours:   ${a}\n  theirs: ${b}`);
    }
  }
  console.log(`tokenizer cross-check: ${texts.length} texts under ${Object.keys(descriptions).length} descriptions`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main();
