import { createApp } from 'vue'
import { appInfo, appResource, licenseResource } from 'virtual:kestrel-product'
import App from './App.vue'
import { setupI18n, lookup } from './i18n/index.js'
import { bridge, installBridge } from './bridge/index.js'
import { createInstaller } from './flow/installer.js'
import { resolveTheme, loadThemeStylesheet } from './themes/index.js'
import { documentLanguage } from './logic/locale.js'
import './styles/common.css'

installBridge()

// The page is the whole window: no browser menu, no reload. A field the user types in keeps its
// menu, so that a password can be pasted with the mouse too.
document.addEventListener('contextmenu', (e) => {
  if (!e.target?.closest?.('.k-input--editable')) e.preventDefault()
})
document.addEventListener('keydown', (e) => {
  if (e.key === 'F5') e.preventDefault()
})

const i18n = setupI18n({ languageTag: navigator.language, productLocale: appResource.locale })
// Screen readers, hyphenation and the choice of fallback fonts follow lang; dir mirrors the layout.
const language = documentLanguage(i18n.global.locale.value)
document.documentElement.lang = language.lang
document.documentElement.dir = language.dir
const installer = createInstaller({ bridge, appInfo, appResource, t: i18n.global.t, locale: () => language.lang })
const theme = resolveTheme(appResource.theme)
console.log('theme', theme.name)

loadThemeStylesheet(document, theme.stylesheet).then(() => {
  createApp(App)
    .provide('appInfo', appInfo)
    .provide('appResource', appResource)
    .provide('licenseResource', licenseResource)
    .provide('theme', theme.name)
    .provide('installer', installer)
    .provide('translate', (text) => lookup(i18n, text))
    .use(i18n)
    .mount('#app')
})
