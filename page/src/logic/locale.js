// The 48 message tables the page ships, by file name.
export const LOCALE_CODES =
  'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh_CN zh_TW zu'.split(' ')

const PREFIXES = ['en', 'fr', 'de', 'it', 'es', 'pt']

// Tags whose language has a table under another name: the tables use a few non-standard codes,
// and browsers still send some withdrawn ones.
const ALIASES = { uk: 'ua', nb: 'no', nn: 'no', iw: 'he', tl: 'fil', in: 'id' }

// Hong Kong and Macau write Traditional Chinese; a script subtag, when given, decides.
function chineseTable(tag) {
  const parts = tag.split('-')
  if (parts.includes('hans')) return 'zh_CN'
  if (parts.includes('hant') || parts.includes('tw') || parts.includes('hk') || parts.includes('mo')) return 'zh_TW'
  return 'zh_CN'
}

/**
 * Maps the webview's preferred language tag to one of the tables in `codes`: the tag itself,
 * else its language without the region ("ja-JP" reads Japanese), else English.
 */
export function selectLocale(tag, codes = LOCALE_CODES) {
  if (!tag) return 'en'
  const norm = String(tag).trim().replace(/_/g, '-').toLowerCase()
  const language = norm.split('-')[0]
  if (language === 'zh') return chineseTable(norm)
  const prefix = PREFIXES.find((p) => norm.startsWith(p))
  if (prefix) return prefix
  const has = (code) => codes.includes(code)
  if (has(norm)) return norm
  if (has(language)) return language
  if (Object.hasOwn(ALIASES, language) && has(ALIASES[language])) return ALIASES[language]
  return 'en'
}

// Table codes that are not valid language tags, for the document's lang attribute.
const LANG_TAGS = { zh_CN: 'zh-CN', zh_TW: 'zh-TW', ua: 'uk', br: 'pt-BR' }
const RIGHT_TO_LEFT = ['ar', 'fa', 'he']

/** The document's lang and dir attributes for a table code. */
export function documentLanguage(code) {
  return { lang: LANG_TAGS[code] ?? code, dir: RIGHT_TO_LEFT.includes(code) ? 'rtl' : 'ltr' }
}
