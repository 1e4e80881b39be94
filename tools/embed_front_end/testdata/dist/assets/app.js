import { later } from './chunks/lazy%20part.js';
document.getElementById('root').textContent = later();
