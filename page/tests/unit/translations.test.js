import { describe, test, expect } from 'vitest'
import { baseMessages, setupI18n, lookup } from '../../src/i18n/index.js'
import { readProduct, productDir } from '../../scripts/product-plugin.js'
import { FAILURE_TEXTS, DETAIL_TEXTS } from '../../src/logic/failure.js'
import { PROGRESS_TEXTS, RUN_TEXTS } from '../../src/logic/progress.js'
import { PROXY_SIGN_IN_TEXTS } from '../../src/logic/proxySignIn.js'

const LOCALES =
  'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh_CN zh_TW zu'.split(' ')
const WITHOUT_PRODUCT_TEXTS = ['fi', 'hi', 'hy', 'mk', 'ms', 'ta', 'th', 'zu']
const PRODUCT_KEYS = ['slideItem00', 'slideItem01', 'slideItem02', 'slideItem03', 'lblHighlight', 'lblHighlightSmall']
const placeholders = (text) => (text.match(/%\{\w+\}/g) ?? []).sort()

const english = baseMessages.en
const ERROR_VIEW_KEYS = [...Object.values(FAILURE_TEXTS), ...DETAIL_TEXTS]
const OWN_KEYS = [...ERROR_VIEW_KEYS, ...PROGRESS_TEXTS, ...RUN_TEXTS, ...Object.values(PROXY_SIGN_IN_TEXTS)]
const { appResource } = readProduct(productDir('tamrisk-clipway'))

describe('message tables', () => {
  test('there are exactly the 48 locales', () => {
    expect(Object.keys(baseMessages).sort()).toEqual([...LOCALES].sort())
  })

  test.each(LOCALES)('%s has the 19 messages, the error view and progress texts, with their placeholders', (code) => {
    const table = baseMessages[code]
    expect(Object.keys(table).sort()).toEqual(Object.keys(english).sort())
    expect(Object.keys(table)).toHaveLength(19 + OWN_KEYS.length)
    for (const [key, text] of Object.entries(table)) {
      expect(typeof text === 'string' && text.trim().length > 0, `${code}: ${key}`).toBe(true)
      expect(placeholders(text), `${code}: ${key}`).toEqual(placeholders(key))
    }
  })

  test('every text the error view and the progress ask for is an English key, written as its own text', () => {
    for (const key of OWN_KEYS) expect(english[key], key).toBe(key)
  })

  // A sentence copied over from English instead of translated reads as finished here.
  test.each(LOCALES.filter((c) => c !== 'en'))('%s translates every failure sentence, the waiting line, the proxy sign-in and the end of a run', (code) => {
    const P = PROXY_SIGN_IN_TEXTS
    const keys = [...Object.values(FAILURE_TEXTS), 'Waiting for %{host}…', 'about %{time} left', P.title, P.prompt, P.rejected, ...RUN_TEXTS, 'Download manually']
    for (const key of keys) {
      expect(baseMessages[code][key], `${code}: ${key}`).not.toBe(key)
    }
  })

  test('the English texts that differ from their keys', () => {
    expect(english['I have agreed']).toBe('I accept')
    expect(english['End User License Agreement']).toBe('the End User License Agreement')
    expect(english['Quit']).toBe('Exit')
    expect(english['Create a desktop icon']).toBe('Create a desktop shortcut')
    expect(english['Please choose installation path']).toBe('Please select installation path')
    expect(english['Are you sure you want to exit the installation ?']).toBe('Are you sure you want to exit the installation?')
  })
})

describe('product texts', () => {
  test('exist for the 40 locales, six each, and never for the eight without', () => {
    const codes = Object.keys(appResource.locale)
    expect(codes.sort()).toEqual(LOCALES.filter((c) => !WITHOUT_PRODUCT_TEXTS.includes(c)).sort())
    for (const [code, texts] of Object.entries(appResource.locale)) {
      expect(Object.keys(texts).sort(), code).toEqual([...PRODUCT_KEYS].sort())
      for (const text of Object.values(texts)) expect(text.trim().length, code).toBeGreaterThan(0)
    }
  })
})

describe('lookup', () => {
  const t = (tag) => setupI18n({ languageTag: tag, productLocale: appResource.locale })

  test.each([
    ['de-AT', 'Retry', 'Erneut versuchen'],
    ['ja', 'Retry', '再試行'],
    ['ja-JP', 'Retry', '再試行'],
    ['zh-HK', 'Install', '安裝'],
    ['ko-KR', 'Retry', baseMessages.ko.Retry],
    ['lv-LV', 'Retry', 'Retry'],
    ['zh-CN', 'Install', '安装'],
    ['zh-TW', 'Install', '安裝'],
    ['fi', 'Retry', 'Yritä uudelleen'],
    ['fi', 'slideItem00', 'Download and save YouTube videos for free'],
    ['fi', 'lblHighlightSmall', 'The best free software to download videos from YouTube'],
    ['fr', 'slideItem03', 'Rapide, fiable et facile à utiliser'],
    ['en', 'slideItem09', 'slideItem09'],
  ])('%s: %s -> %s', (tag, key, want) => {
    expect(t(tag).global.t(key)).toBe(want)
  })

  test('placeholders are filled and every other character is literal', () => {
    const i18n = t('en')
    expect(i18n.global.t('Installing %{role}, please be patient...', { role: 'core' })).toBe(
      'Installing core, please be patient...',
    )
    expect(i18n.global.t('%{app} Installer', { app: '' })).toBe(' Installer')
    for (const code of LOCALES) {
      const g = t(code === 'zh_CN' ? 'zh-CN' : code === 'zh_TW' ? 'zh-TW' : code).global
      const want = baseMessages[code]['Installing %{role}, please be patient...'].replace('%{role}', 'core')
      expect(g.t('Installing %{role}, please be patient...', { role: 'core' }), code).toBe(want)
    }
  })

  test('native failure texts are shown as received, even with message syntax in them', () => {
    const i18n = t('de')
    expect(lookup(i18n, 'failed {x} @:y | z')).toBe('failed {x} @:y | z')
    expect(lookup(i18n, 'Retry')).toBe('Erneut versuchen')
    expect(lookup(i18n, 'Completing final setup, please be patient...')).toBe(
      'Abschließende Einrichtung läuft, bitte haben Sie etwas Geduld...',
    )
    expect(lookup(i18n, 'slideItem00')).toBe('YouTube-Videos kostenlos herunterladen und speichern')
    expect(lookup(i18n, 'constructor')).toBe('constructor')
    expect(lookup(i18n, '')).toBe('')
  })
})
