import { describe, test, expect, vi, afterEach } from 'vitest'
import fs from 'node:fs'
import { throttle, throttleValues } from '../../src/logic/throttle.js'
import { speedText } from '../../src/logic/speed.js'
import { installedFolder } from '../../src/logic/installDir.js'
import { selectLocale, documentLanguage } from '../../src/logic/locale.js'
import { installDirArgument } from '../../src/logic/installDir.js'
import { configValue } from '../../src/logic/config.js'
import { traceAddress, StateReporter } from '../../src/logic/tracer.js'
import { resolveTheme } from '../../src/themes/index.js'
import { readableOnWhite, contrastRatio } from '../../src/logic/contrast.js'
import { productDir } from '../../scripts/product-plugin.js'

afterEach(() => vi.useRealTimers())

describe('throttle', () => {
  test('runs the first call at once and only the latest held-back call at the end of the window', () => {
    vi.useFakeTimers()
    const seen = []
    const th = throttle((v) => seen.push(v), 150)
    th(1)
    th(2)
    th(3)
    expect(seen).toEqual([1])
    vi.advanceTimersByTime(149)
    expect(seen).toEqual([1])
    vi.advanceTimersByTime(1)
    expect(seen).toEqual([1, 3])
    // the trailing call opened a new window
    th(4)
    expect(seen).toEqual([1, 3])
    vi.advanceTimersByTime(150)
    expect(seen).toEqual([1, 3, 4])
    // a quiet window lets the next call through at once
    vi.advanceTimersByTime(150)
    th(5)
    expect(seen).toEqual([1, 3, 4, 5])
  })

  test('by kind: every change of kind runs at once and in order, after the held value of the old kind', () => {
    vi.useFakeTimers()
    const seen = []
    const th = throttleValues((kind, v) => seen.push(`${kind}${v}`), 150, (kind) => kind)
    // a fast run: every kind inside one window
    for (const [kind, v] of [['P', 0], ['D', 0], ['D', 1], ['D', 2], ['I', 0], ['I', 1], ['S', 0]]) th(kind, v)
    expect(seen).toEqual(['P0', 'D0', 'D2', 'I0', 'I1', 'S0'])
    vi.advanceTimersByTime(1000)
    expect(seen).toEqual(['P0', 'D0', 'D2', 'I0', 'I1', 'S0'])
    // values of one kind are still thinned out
    for (let v = 1; v <= 5; v++) th('S', v)
    expect(seen.slice(6)).toEqual(['S1'])
    vi.advanceTimersByTime(150)
    expect(seen.slice(6)).toEqual(['S1', 'S5'])
    th.cancel()
  })

  test('cancel drops the held-back call', () => {
    vi.useFakeTimers()
    const seen = []
    const th = throttle((v) => seen.push(v), 150)
    th('a')
    th('b')
    th.cancel()
    vi.advanceTimersByTime(500)
    expect(seen).toEqual(['a'])
    th('c')
    expect(seen).toEqual(['a', 'c'])
  })
})

describe('speed text', () => {
  test.each([
    [3145728, 2000, '1.50 MB/s'],
    [512000, 1000, '500.00 KB/s'],
    [1100000, 1000, '1.05 MB/s'],
    [1024000, 1000, '1000.00 KB/s'], // exactly 1000 stays in KB/s
    [0, 1000, '0.00 KB/s'],
    [5000, 0, '0.00 KB/s'],
  ])('%i bytes after %i ms -> %s', (bytes, ms, text) => {
    expect(speedText(bytes, ms)).toBe(text)
  })

  test.each([
    ['de', 3145728, 2000, '1,50 MB/s'],
    ['fr', 1024000, 1000, '1000,00 KB/s'],
    ['en', 1024000, 1000, '1000.00 KB/s'],
  ])('%s writes the number its own way: %i bytes after %i ms -> %s', (locale, bytes, ms, text) => {
    expect(speedText(bytes, ms, locale)).toBe(text)
  })
})

describe('locale selection', () => {
  test.each([
    ['', 'en'],
    [undefined, 'en'],
    ['zh-CN', 'zh_CN'],
    ['zh-TW', 'zh_TW'],
    // Chinese: Hong Kong, Macau and a Traditional script read zh_TW, everything else zh_CN
    ['zh-HK', 'zh_TW'],
    ['zh-MO', 'zh_TW'],
    ['zh-Hant', 'zh_TW'],
    ['zh-Hant-SG', 'zh_TW'],
    ['zh-Hans-HK', 'zh_CN'],
    ['zh', 'zh_CN'],
    ['zh-SG', 'zh_CN'],
    ['zh_cn', 'zh_CN'],
    // the prefix rule
    ['de-AT', 'de'],
    ['en-GB', 'en'],
    ['pt-BR', 'pt'],
    ['fr', 'fr'],
    // a region falls back to its language before English
    ['ja', 'ja'],
    ['ja-JP', 'ja'],
    ['ko-KR', 'ko'],
    ['ru-RU', 'ru'],
    ['ar-EG', 'ar'],
    ['he-IL', 'he'],
    ['fa-IR', 'fa'],
    ['fil-PH', 'fil'],
    ['sr-Latn-RS', 'en'],
    ['TH-th', 'th'],
    // table codes that are not the standard ones
    ['ua', 'ua'],
    ['uk-UA', 'ua'],
    ['nb-NO', 'no'],
    ['nn', 'no'],
    ['iw', 'he'],
    ['tl', 'fil'],
    // no table: English
    ['xx', 'en'],
    ['lv-LV', 'en'],
    ['f', 'en'],
  ])('%s -> %s', (tag, code) => {
    expect(selectLocale(tag)).toBe(code)
  })

  test('every answer is one of the tables', () => {
    expect(selectLocale('ja-JP', ['en', 'de'])).toBe('en')
    expect(selectLocale('uk', ['en'])).toBe('en')
  })

  test.each([
    ['en', 'en', 'ltr'],
    ['ja', 'ja', 'ltr'],
    ['zh_CN', 'zh-CN', 'ltr'],
    ['zh_TW', 'zh-TW', 'ltr'],
    ['ua', 'uk', 'ltr'],
    ['br', 'pt-BR', 'ltr'],
    ['ar', 'ar', 'rtl'],
    ['he', 'he', 'rtl'],
    ['fa', 'fa', 'rtl'],
  ])('%s is written lang=%s dir=%s', (code, lang, dir) => {
    expect(documentLanguage(code)).toEqual({ lang, dir })
  })
})

test('installDir is sent empty while it equals the default', () => {
  expect(installDirArgument('/Applications/X.app', '/Applications/X.app')).toBe('')
  expect(installDirArgument('/opt/apps', '/Applications/X.app')).toBe('/opt/apps')
  expect(installDirArgument('', '')).toBe('')
})

test('settings come from the top level unless empty, else from the mac block', () => {
  const info = { name: 'N', company: '', mac: { feedURL: 'https://f', trace: { install: 'i' }, company: 'M' } }
  expect(configValue(info, 'name')).toBe('N')
  expect(configValue(info, 'feedURL')).toBe('https://f')
  expect(configValue(info, 'company')).toBe('M')
  expect(configValue(info, 'trace')).toEqual({ install: 'i' })
  expect(configValue(info, 'extraInfo')).toBeUndefined()
})

describe('trace addresses', () => {
  const config = { install: 'https://t/i', download: 'https://t/d', success: 'https://t/s', error: 'https://t/e' }
  test.each([
    ['Startup', 'https://env/x', config, 'https://env/x?state=Startup&nocache=42'],
    ['Quit', 'https://env/x?a=1', {}, 'https://env/x?a=1?state=Quit&nocache=42'],
    ['Installing', '', config, 'https://t/i?state=Installing&nocache=42'],
    ['Downloading', '', config, 'https://t/d?state=Downloading&nocache=42'],
    ['Success', '', config, 'https://t/s?state=Success&nocache=42'],
    ['Error', '', config, 'https://t/e?state=Error&nocache=42'],
    ['Startup', '', config, ''],
    ['Parsing', '', config, ''],
    ['Quit', '', config, ''],
    ['Downloading', '', {}, ''],
    ['Downloading', '', undefined, ''],
  ])('%s with base %j', (state, base, trace, want) => {
    expect(traceAddress(state, base, trace, 42)).toBe(want)
  })

  test('a state is reported only when it changes, with the context of the moment', async () => {
    const calls = []
    const context = { traceBase: '', deviceId: '', trace: {} }
    const reporter = new StateReporter({
      invoke: async (cmd, args) => calls.push([cmd, args]),
      appInfo: { appId: 'com.x', business: 'video' },
      context: () => context,
      now: () => 7,
    })
    await reporter.report('Startup')
    context.traceBase = 'https://env'
    context.deviceId = 'dev-1'
    for (const s of ['Downloading', 'Downloading', 'Installing', 'Downloading']) await reporter.report(s)
    await reporter.report('Error', 'boom')
    expect(calls.map(([, a]) => a.state)).toEqual(['Startup', 'Downloading', 'Installing', 'Downloading', 'Error'])
    expect(calls[0]).toEqual([
      'post_state_to_tracer',
      { state: 'Startup', appId: 'com.x', business: 'video', deviceId: '', detail: '', url: '' },
    ])
    expect(calls[4][1]).toMatchObject({ deviceId: 'dev-1', detail: 'boom', url: 'https://env?state=Error&nocache=7' })
  })

  test('a failed report is logged and does not throw', async () => {
    const log = { error: vi.fn() }
    const reporter = new StateReporter({
      invoke: async () => {
        throw new Error('down')
      },
      appInfo: {},
      context: () => ({}),
      log,
    })
    await expect(reporter.report('Startup')).resolves.toBeUndefined()
    expect(log.error).toHaveBeenCalledWith('can not postStateToTracker', expect.any(Error))
  })
})

describe('theme choice', () => {
  test.each([
    ['green', 'green', 'green'],
    ['orange', 'orange', 'orange'],
    ['cyan', 'cyan', 'cyan'],
    [undefined, 'blue', 'blue'],
    ['purple', 'purple', 'blue'],
    ['constructor', 'constructor', 'blue'],
  ])('%s -> pictures /%s/, stylesheet %s', (theme, name, sheet) => {
    const got = resolveTheme(theme)
    expect(got.name).toBe(name)
    expect(got.sheet).toBe(sheet)
  })
})

test('the product folder name cannot leave product/', () => {
  expect(productDir('tamrisk-clipway')).toMatch(/product\/tamrisk-clipway$/)
  for (const bad of ['../etc', '..', 'a/b', '', '/abs', '.hidden']) {
    expect(() => productDir(bad)).toThrow(/KESTREL_PRODUCT/)
  }
})

describe('text colours over pictures', () => {
  test.each([
    // the product's banner and slide colours, and the pale mint the pictures are drawn on
    ['#33cd4d', '#1f7f2f'],
    ['#20a436', '#187f2a'],
    ['#0BC96C', '#078045'],
    ['#1F382B', '#1F382B'],
    ['#fff', '#6d6d6d'],
    ['red', 'red'],
    [undefined, undefined],
  ])('%s reads as %s', (colour, want) => {
    expect(readableOnWhite(colour)).toBe(want)
    if (want?.startsWith('#')) {
      expect(contrastRatio(want, '#ffffff')).toBeGreaterThanOrEqual(5)
      expect(contrastRatio(want, '#e3fcef')).toBeGreaterThanOrEqual(4.5)
    }
  })
})

describe('theme colours', () => {
  const themeVars = (name) =>
    Object.fromEntries(
      [...fs.readFileSync(new URL(`../../src/themes/${name}.css`, import.meta.url), 'utf8').matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]{6})/g)].map(
        (m) => [m[1], m[2]],
      ),
    )

  test.each(['blue', 'cyan', 'green', 'orange'])('%s: every shade that carries text reads at 4.5:1, hovered and pressed too', (name) => {
    const vars = themeVars(name)
    for (const key of ['--primary-btn-default', '--primary-btn-hover', '--primary-btn-active']) {
      // white labels on the button, and the same shade as link or heading text on white
      expect(contrastRatio(vars[key], '#ffffff'), `${name} ${key}`).toBeGreaterThanOrEqual(4.5)
    }
    // the focus ring against white and against the pressed button
    expect(contrastRatio(vars['--primary-color'], '#ffffff')).toBeGreaterThanOrEqual(3)
    expect(contrastRatio(vars['--primary-color'], vars['--header-bg-color'])).toBeGreaterThanOrEqual(3)
    // the brand hue stays for decoration
    expect(vars['--brand-color']).toMatch(/^#/)
  })
})

describe('the folder the success view names', () => {
  test.each([
    ['/Users/ada/Applications/Tamrisk Clipway.app', '/Users/ada/Applications'],
    ['/Applications/Tamrisk Clipway.app/', '/Applications'],
    ['/Tamrisk Clipway.app', '/'],
    ['/Volumes/Apps', '/Volumes/Apps'],
    ['/Volumes/Apps/', '/Volumes/Apps'],
    // another bundle's name is a folder the user chose, not ours
    ['/Volumes/Apps/Other.app', '/Volumes/Apps/Other.app'],
    ['', ''],
    [null, ''],
  ])('%s -> %s', (dir, folder) => {
    expect(installedFolder(dir, 'Tamrisk Clipway')).toBe(folder)
  })
})
