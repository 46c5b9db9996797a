import { mount } from 'svelte';
import App from './App.svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/settings.css';

const target = document.getElementById('app');
if (!target) throw new Error('mount element #app is missing from index.html');

export default mount(App, { target });
