import { mount } from 'svelte';
import App from './App.svelte';
import DraftOffer from './components/DraftOffer.svelte';
import './app.css';
import { installFlushHook } from './lib/flush';

performance.mark('corvane:start');
installFlushHook(window);
mount(App, { target: document.getElementById('app')! });
// Text a tray that ended before saving kept aside, offered back over the page.
mount(DraftOffer, { target: document.body });
